#pragma once
// The process's private folders for files that must not outlive it: temporary files under $TMPDIR
// (or /tmp) and small runtime files under $XDG_RUNTIME_DIR. Beside each folder lies a lock that its
// process keeps for as long as it lives, so a later run can tell the folders of runs that ended
// without tidying up (killed, crashed) from those still in use, and remove them.

#include <expected>
#include <filesystem>
#include <string>

namespace harmalux::paths {

// Makes a new folder "harmalux-XXXXXX" (mode 0700) under `base`, owned by this process until it
// ends.
std::expected<std::filesystem::path, std::string> make_owned_dir(const std::filesystem::path& base);

// Made once each, on first use: under $TMPDIR or /tmp, and under $XDG_RUNTIME_DIR (the temporary
// one when that is not set).
std::expected<std::filesystem::path, std::string> private_temp_dir();
std::expected<std::filesystem::path, std::string> private_runtime_dir();

// Removes this process's private folders with everything in them (at quit).
void remove_private_dirs();

// Removes the folders under `base` that runs of this user left behind: those whose process has
// ended. Folders in use and anything else found there stay.
void remove_stale_dirs(const std::filesystem::path& base);
// The same under the temporary and the runtime folder.
void remove_stale_private_dirs();

}  // namespace harmalux::paths
