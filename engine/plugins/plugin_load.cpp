#include <fmt/format.h>

#include "engine/plugins/native_plugin.h"

namespace native_engine::plugins {

std::expected<std::unique_ptr<NativePlugin>, std::string> load(
    std::string_view plugin_id, std::uint32_t /*sample_rate*/,
    std::optional<std::vector<std::uint8_t>> /*state*/) {
  return std::unexpected(fmt::format("No plugin with the id {} is installed", plugin_id));
}

}  // namespace native_engine::plugins
