#pragma once
// The Audio Unit and VST3 hosts as the front of the plugin host reaches them. Until those hosts are
// built here they find nothing: loads fail with the front's own text and scans list nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/plugins/native_plugin.h"

namespace native_engine::plugins {

std::expected<std::unique_ptr<NativePlugin>, std::string> load_audio_unit(std::string_view id, std::uint32_t sample_rate);
std::vector<PluginInfo> scan_audio_units();


}  // namespace native_engine::plugins
