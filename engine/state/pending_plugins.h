#pragma once
// Stand-in for the plugin scan until plugin hosting provides it: no plugin is found. Replace this
// include with the plugin folder's scan header.

#include <vector>

#include "engine/plugins/native_plugin.h"

namespace native_engine::plugins {

inline std::vector<PluginInfo> scan() { return {}; }

}  // namespace native_engine::plugins
