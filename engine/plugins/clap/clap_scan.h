#pragma once
// Listing the installed CLAP plugins: every ".clap" entry of ~/.clap and then /usr/lib/clap is
// examined through the scan cache and scanner process, and each id found is registered.

#include <filesystem>
#include <vector>

#include "engine/plugins/clap/clap_abi.h"
#include "engine/plugins/plugin_info.h"

namespace native_engine::plugins::clap {

std::vector<PluginInfo> scan();

// Opens one bundle's library and lists its factory's plugins; never fails (a library that does not
// open gives an empty list and one line on standard error).
std::vector<PluginInfo> scan_bundle(const std::filesystem::path& bundle);

// "instrument" when one of the descriptor's features is exactly that word, else "effect".
const char* kind_of(const abi::PluginDescriptor& descriptor);

}  // namespace native_engine::plugins::clap
