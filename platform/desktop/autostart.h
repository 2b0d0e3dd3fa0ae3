#pragma once
// Opening at login through the desktop's autostart folder: one entry file named after the
// application's id that starts the program with no arguments.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace native_engine::platform {

struct AutostartEntry {
  std::string app_id;          // the entry's file is "{app_id}.desktop"
  std::string name;            // shown by the desktop's start-up settings
  std::filesystem::path program;
};

std::filesystem::path autostart_file(const AutostartEntry& entry);
std::expected<void, std::string> enable_autostart(const AutostartEntry& entry);
std::expected<void, std::string> disable_autostart(const AutostartEntry& entry);
bool autostart_enabled(const AutostartEntry& entry);

}  // namespace native_engine::platform
