#pragma once
// The folders the programs keep files in, after the XDG base-directory rules, made on demand
// (mode 0700) when asked for. A folder is empty when it is unknown (no home folder and no XDG
// variable): callers then read and write nothing.

#include <expected>
#include <filesystem>
#include <string>

#include "base/private_dirs.h"

namespace harmalux::paths {

// $XDG_CONFIG_HOME/Harmalux (preferences, "dev-origins").
std::filesystem::path config_dir();
// $XDG_DATA_HOME/Harmalux/tools (downloaded tools).
std::filesystem::path tools_dir();
// $XDG_CACHE_HOME/harmalux-native-engine (SoundFont, plugin scan cache, separation assets).
std::filesystem::path cache_dir();
// $XDG_CONFIG_HOME/autostart (the desktop's open-at-login entries).
std::filesystem::path autostart_dir();
// The running program's own file.
std::filesystem::path own_program();

// Makes the folder and its missing parents with mode 0700.
std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir);

// Writes the bytes to a temporary file in the same folder and renames it over `target`, so readers
// see the old file or the new one, never a part.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes);

}  // namespace harmalux::paths
