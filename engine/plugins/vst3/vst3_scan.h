#pragma once
// Listing the installed VST3 plugins: every ".vst3" entry of ~/.vst3 and then /usr/lib/vst3 is
// examined through the scan cache and scanner process, and each plugin found is registered.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/plugins/plugin_info.h"

namespace native_engine::plugins::vst3 {

std::vector<PluginInfo> scan();

// Opens one bundle's module and lists (and registers) its audio classes; never fails (a module that
// does not open gives an empty list and one line on standard error).
std::vector<PluginInfo> scan_bundle(const std::filesystem::path& bundle);

// The class name of a registered plugin, or none.
std::optional<std::string> scan_name(const std::string& id);

}  // namespace native_engine::plugins::vst3
