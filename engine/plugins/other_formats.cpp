/*
 * Answers Audio Unit calls without looking for a plugin: a load ignores the sample rate and
 * returns an error naming the id, a scan returns an empty list.
 */
#include "engine/plugins/other_formats.h"

#include <fmt/format.h>

namespace native_engine::plugins {
namespace {

std::unexpected<std::string> not_here(std::string_view id) {
  return std::unexpected(fmt::format("No plugin {} on this computer", id));
}

}  // namespace

std::expected<std::unique_ptr<NativePlugin>, std::string> load_audio_unit(std::string_view id, std::uint32_t) {
  return not_here(id);
}
std::vector<PluginInfo> scan_audio_units() { return {}; }


}  // namespace native_engine::plugins
