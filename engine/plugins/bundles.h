#pragma once
// Where the plugins of one format lie and which file of a bundle is its library: CLAP and VST3
// keep their bundles the same way.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace native_engine::plugins {

// The folders where plugins of a format ("clap", "vst3") are installed, in search order:
// ~/.FORMAT, /usr/lib/FORMAT, then /usr/local/lib/vst3 for VST3 and the folders of CLAP_PATH for CLAP.
std::vector<std::filesystem::path> plugin_folders(std::string_view format);

// The bundles of a format, with the extension ".FORMAT", in its folders; a folder that cannot be read
// adds none.
std::vector<std::filesystem::path> bundles_of(std::string_view format);

// The bundle itself when it is a file, else the first regular file in its `binaries` folder.
std::optional<std::filesystem::path> bundle_library(const std::filesystem::path& bundle,
                                                    const std::filesystem::path& binaries);

}  // namespace native_engine::plugins
