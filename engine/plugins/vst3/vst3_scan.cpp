#include "engine/plugins/vst3/vst3_scan.h"

#include <cstring>

#include "base/log.h"
#include "engine/plugins/bundles.h"
#include "engine/plugins/isolated/isolated_scan.h"
#include "engine/plugins/vst3/vst3_module.h"
#include "engine/plugins/vst3/vst3_ref.h"
#include "engine/plugins/vst3/vst3_text.h"

namespace native_engine::plugins::vst3 {
namespace fs = std::filesystem;
std::vector<PluginInfo> scan() {
  std::vector<PluginInfo> all;
  for (const fs::path& bundle : bundles_of("vst3")) {
    // A child's registrations stay in the child: register what it found here again.
    for (PluginInfo& info : isolated::scan("vst3", bundle, scan_bundle)) {
      if (const auto class_id = class_id_of(info.id)) {
        register_plugin(info.id, {bundle, *class_id, info.kind == "instrument"});
      }
      all.push_back(std::move(info));
    }
  }
  return all;
}

std::vector<PluginInfo> scan_bundle(const fs::path& bundle) {
  const auto module = load_module(bundle);
  if (!module) {
    harmalux::log::failure("plugins", "{}", module.error());
    return {};
  }
  abi::IPluginFactory* factory = (*module)->factory;
  const Ref<abi::IPluginFactory2> factory2 = query<abi::IPluginFactory2>(factory, abi::IPLUGINFACTORY2_IID);
  std::vector<PluginInfo> found;
  const std::int32_t count = factory->countClasses();
  for (std::int32_t index = 0; index < count; ++index) {
    abi::PClassInfo info{};
    if (factory->getClassInfo(index, &info) != abi::OK) continue;
    if (text8(info.category, sizeof info.category) != abi::AUDIO_MODULE_CLASS) continue;
    std::string vendor;
    bool instrument = false;
    if (factory2) {
      abi::PClassInfo2 info2{};
      if (factory2->getClassInfo2(index, &info2) == abi::OK) {
        vendor = text8(info2.vendor, sizeof info2.vendor);
        instrument = text8(info2.sub_categories, sizeof info2.sub_categories).find("Instrument") != std::string::npos;
      }
    }
    const std::string id = identifier(info.cid);
    register_plugin(id, {bundle, info.cid, instrument});
    found.push_back({id, text8(info.name, sizeof info.name), vendor, instrument ? "instrument" : "effect", "vst3"});
  }
  return found;
}

std::optional<std::string> scan_name(const std::string& id) {
  const auto entry = registered(id);
  if (!entry) return std::nullopt;
  const auto module = load_module(entry->bundle);
  if (!module) return std::nullopt;
  abi::IPluginFactory* factory = (*module)->factory;
  const std::int32_t count = factory->countClasses();
  for (std::int32_t index = 0; index < count; ++index) {
    abi::PClassInfo info{};
    if (factory->getClassInfo(index, &info) == abi::OK && info.cid == entry->class_id) {
      return text8(info.name, sizeof info.name);
    }
  }
  return std::nullopt;
}

}  // namespace native_engine::plugins::vst3
