// The front of the plugin host: loading by identifier on the main thread, and listing every format.
#include <fmt/format.h>

#include "engine/plugins/au/au_host.h"
#include "engine/plugins/clap/clap_plugin.h"
#include "engine/plugins/clap/clap_scan.h"
#include "engine/plugins/main_thread.h"
#include "engine/plugins/native_plugin.h"
#include "engine/plugins/vst3/vst3_plugin.h"
#include "engine/plugins/vst3/vst3_scan.h"

namespace native_engine::plugins {
namespace {

using Loaded = std::expected<std::unique_ptr<NativePlugin>, std::string>;

template <class Plugin>
Loaded as_native(std::expected<std::unique_ptr<Plugin>, std::string> plugin) {
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  return std::unique_ptr<NativePlugin>(std::move(*plugin));
}

// The prefix is compared byte for byte: "CLAP:x" or "clapx" names no format.
Loaded load_by_format(const std::string& id, std::uint32_t sample_rate) {
  if (id.starts_with("au:")) return as_native(au::AuPlugin::load(id, sample_rate));
  if (id.starts_with("clap:")) return as_native(clap::ClapPlugin::load(id, sample_rate));
  if (id.starts_with("vst3:")) return as_native(vst3::Vst3Plugin::load(id, sample_rate));
  return std::unexpected(fmt::format("No plugin {} on this computer", id));
}

}  // namespace

Loaded load(std::string_view plugin_id, std::uint32_t sample_rate, std::optional<std::vector<std::uint8_t>> state) {
  auto loaded = on_main([id = std::string(plugin_id), sample_rate, state = std::move(state)]() -> Loaded {
    Loaded plugin = load_by_format(id, sample_rate);
    if (!plugin || !state) return plugin;
    // A plugin whose state does not restore is released here, on the main thread.
    if (auto restored = (*plugin)->control()->set_state(*state); !restored) {
      return std::unexpected(std::move(restored.error()));
    }
    return plugin;
  });
  if (!loaded) return std::unexpected(std::string("The app is quitting"));
  return std::move(*loaded);
}

std::vector<PluginInfo> scan() {
  std::vector<PluginInfo> all = au::scan();
  for (auto* format : {&clap::scan, &vst3::scan}) {
    std::vector<PluginInfo> found = format();
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return all;
}

}  // namespace native_engine::plugins
