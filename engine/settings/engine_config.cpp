/*
 * Builds the engine's settings from environment variables, with saved or built-in values as
 * fallbacks. The origins pass through one comma-separated text: configured_origins joins the base
 * list with the local entries of a file, and from_env splits it again.
 */
#include "engine/settings/engine_config.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include "base/paths.h"
#include "engine/settings/origin_rules.h"
#include "engine/settings/setting_text.h"
#include "engine/settings/preferences.h"

namespace native_engine::settings {
namespace {

// A variable whose value is not UTF-8 counts as absent.
std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  // The view points into the environment itself, so it must be used before the variable is
  // changed.
  return std::string_view(value);
}

std::optional<std::uint64_t> env_number(const char* name, std::uint64_t max) {
  const auto text = env_text(name);
  // Unset and rejected values both give nothing, so the caller's fallback covers both.
  return text ? parse_decimal(*text, max) : std::nullopt;
}

std::optional<std::string> read_dev_origins() {
  const auto folder = harmalux::paths::config_dir();
  if (folder.empty()) return std::nullopt;
  return read_text_file(folder / "dev-origins");
}

std::string usable_dev_origins(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On a last line without a line break, end is npos and substr takes the whole rest. The same
    // holds below for a line without '#'.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim_whitespace(line.substr(0, line.find('#')));
    // Entries that are not local are skipped, so the file cannot widen the list to other sites.
    if (line.empty() || !is_local_origin_entry(line)) continue;
    if (!kept.empty()) kept += ',';
    kept += line;
  }
  return kept;
}

}  // namespace

std::string configured_origins() {
  std::string base(env_text("HARMALUX_ENGINE_ORIGINS").value_or(built_in_origins));
  const auto file = read_dev_origins();
  if (!file) return base;
  const std::string extra = usable_dev_origins(*file);
  if (extra.empty()) return base;
  // If the variable is set but empty, this text starts with a comma; from_env drops the empty
  // piece.
  return base + "," + extra;
}

EngineConfig EngineConfig::from_env() {
  EngineConfig config;
  const std::string text = configured_origins();
  // The bound is the largest 16-bit number, so the cast loses nothing. Port 0 is kept and lets the
  // system choose.
  config.port = static_cast<std::uint16_t>(
      env_number("HARMALUX_ENGINE_PORT", std::numeric_limits<std::uint16_t>::max())
          .value_or(default_port));
  // A size from the environment is clamped like every other one: 0 or a huge buffer would
  // otherwise reach the output device as given.
  if (const auto frames =
          env_number("HARMALUX_ENGINE_FRAMES", std::numeric_limits<std::uint32_t>::max())) {
    config.frames = clamp_buffer_frames(*frames);
  } else {
    config.frames = load_preferred_frames().value_or(default_frames);
  }
  // A view into text, which must therefore outlive the loop.
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim_whitespace(rest.substr(0, comma));
    if (!piece.empty()) config.origins.emplace_back(piece);
    // Checked after the piece is stored, so the one behind the last comma counts: "a, ,b" gives
    // "a" and "b".
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return config;
}

}  // namespace native_engine::settings
