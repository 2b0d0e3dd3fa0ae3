#pragma once
// Where the plugins of one format lie and which file of a bundle is its library: CLAP and VST3
// keep their bundles the same way.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace native_engine::plugins {

// The bundles of a format ("clap", "vst3") with the extension ".FORMAT", in ~/.FORMAT and then
// /usr/lib/FORMAT; a folder that cannot be read adds none.
std::vector<std::filesystem::path> bundles_of(std::string_view format);

// The bundle itself when it is a file, else the first regular file in its `binaries` folder.
std::optional<std::filesystem::path> bundle_library(const std::filesystem::path& bundle,
                                                    const std::filesystem::path& binaries);

}  // namespace native_engine::plugins
