/*
 * Lists CLAP plugins bundle by bundle. scan hands scan_bundle to the isolated scan as its
 * examiner, then registers what comes back; scan_bundle opens the library and reads its factory's
 * descriptors. The "clap:" prefix that scan_bundle puts on an id is the one scan removes before
 * registering it.
 */
#include "engine/plugins/clap/clap_scan.h"

#include <string>

#include "base/log.h"
#include "engine/plugins/bundles.h"
#include "engine/plugins/clap/clap_library.h"
#include "engine/plugins/isolated/isolated_scan.h"

namespace native_engine::plugins::clap {
namespace fs = std::filesystem;
const char* kind_of(const abi::PluginDescriptor& descriptor) {
  if (descriptor.features != nullptr) {
    // The feature list has no count; a null pointer ends it.
    for (const char* const* feature = descriptor.features; *feature != nullptr; ++feature) {
      if (text(*feature) == "instrument") return "instrument";
    }
  }
  return "effect";
}

std::vector<PluginInfo> scan() {
  std::vector<PluginInfo> all;
  for (const fs::path& bundle : bundles_of("clap")) {
    for (PluginInfo& info : isolated::scan("clap", bundle, scan_bundle)) {
      // Registered here because scan_bundle may run in another process, or not at all on a cache
      // hit. The prefix is five characters, and info must be read before it is moved from.
      if (info.id.starts_with("clap:")) register_bundle(info.id.substr(5), bundle);
      all.push_back(std::move(info));
    }
  }
  return all;
}

std::vector<PluginInfo> scan_bundle(const fs::path& bundle) {
  const auto library = load_library(bundle);
  if (!library) {
    harmalux::log::failure("plugins", "{}", library.error());
    return {};
  }
  const abi::PluginFactory* factory = (*library)->factory;
  if (factory->get_plugin_count == nullptr || factory->get_plugin_descriptor == nullptr) return {};
  const std::uint32_t count = factory->get_plugin_count(factory);
  std::vector<PluginInfo> found;
  for (std::uint32_t i = 0; i < count; ++i) {
    const abi::PluginDescriptor* descriptor = factory->get_plugin_descriptor(factory, i);
    // A missing descriptor skips one plugin; the others are still listed.
    if (descriptor == nullptr) continue;
    found.push_back({"clap:" + text(descriptor->id), text(descriptor->name), text(descriptor->vendor),
                     kind_of(*descriptor), "clap"});
  }
  return found;
}

}  // namespace native_engine::plugins::clap
