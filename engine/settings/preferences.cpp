/*
 * Finds, reads and writes the small preference files in the configuration folder. The loaders read
 * trimmed text and turn anything unusable into none, so callers see either a valid value or
 * nothing. Paths are optional throughout, and a missing one passes quietly through both reading
 * and writing.
 */
#include "engine/settings/preferences.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/paths.h"
#include "engine/settings/setting_text.h"

namespace native_engine::settings {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> preference_file(const char* name) {
  const fs::path folder = harmalux::paths::config_dir();
  // With an empty folder the path would be the bare name, resolved against the working folder.
  if (folder.empty()) return std::nullopt;
  return folder / name;
}

// The file's trimmed text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_trimmed(const std::optional<fs::path>& file) {
  if (!file) return std::nullopt;
  const auto text = read_text_file(*file);
  if (!text) return std::nullopt;
  // The trimmed view points into the local text, so it is copied before that goes away.
  return std::string(trim_whitespace(*text));
}

}  // namespace

std::uint32_t clamp_buffer_frames(std::uint64_t frames) {
  // Clamping comes before narrowing: 4294967360 gives 4096, where a plain cast would give 64.
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(frames, min_buffer_frames, max_buffer_frames));
}

std::optional<fs::path> preferred_frames_file() { return preference_file("buffer-frames"); }
std::optional<fs::path> preferred_input_file() { return preference_file("input-device"); }
std::optional<fs::path> exclusive_output_file() { return preference_file("exclusive-output"); }

std::optional<std::uint32_t> load_preferred_frames() {
  const auto text = read_trimmed(preferred_frames_file());
  if (!text) return std::nullopt;
  const auto value = parse_decimal(*text, std::numeric_limits<std::uint32_t>::max());
  // A saved size out of range is dropped, not clamped: "8" gives none, "+256" gives 256.
  if (!value || *value < min_buffer_frames || *value > max_buffer_frames) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::string> load_preferred_input() {
  auto text = read_trimmed(preferred_input_file());
  if (!text || text->empty()) return std::nullopt;
  return text;
}

void write_preference(const std::optional<fs::path>& file, std::string_view text) {
  if (!file || !file->has_parent_path()) return;
  std::error_code ignored;
  fs::create_directories(file->parent_path(), ignored);
  (void)harmalux::paths::write_file_atomically(*file, text);
}

}  // namespace native_engine::settings
