#include "platform/desktop/autostart.h"

#include <system_error>

#include <fmt/format.h>

#include "base/paths.h"

namespace native_engine::platform {
namespace fs = std::filesystem;
namespace {

// The Exec key quotes its argument, escaping what a quoted argument reserves; the value as a whole
// is then a string value, whose own escapes apply first when it is read (so each backslash is
// doubled), and "%" starts a field code unless doubled.
std::string quoted_exec(const fs::path& program) {
  std::string quoted = "\"";
  for (const char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else if (c == '\n') value += "\\n";
    else value += c;
  }
  return value;
}

}  // namespace

fs::path autostart_file(const AutostartEntry& entry) {
  return harmalux::paths::autostart_dir() / (entry.app_id + ".desktop");
}

std::expected<void, std::string> enable_autostart(const AutostartEntry& entry) {
  if (auto made = harmalux::paths::ensure_dir(harmalux::paths::autostart_dir()); !made) {
    return std::unexpected(made.error());
  }
  const std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      entry.name, quoted_exec(entry.program));
  return harmalux::paths::write_file_atomically(autostart_file(entry), text);
}

std::expected<void, std::string> disable_autostart(const AutostartEntry& entry) {
  std::error_code error;
  fs::remove(autostart_file(entry), error);
  if (error) return std::unexpected(error.message());
  return {};
}

bool autostart_enabled(const AutostartEntry& entry) {
  std::error_code error;
  return fs::is_regular_file(autostart_file(entry), error);
}

}  // namespace native_engine::platform
