/*
 * Finds out which plugins the installed bundles offer and records them in the registry. scan
 * passes each bundle to the isolated scanner with scan_bundle as the function to run, then
 * registers the results in this process. scan_bundle opens the module, walks its factory's classes
 * and keeps the audio ones. scan_name walks the same classes to find the name of one already
 * registered. Both read classes through class_record, which hides the differences between the
 * three factory versions.
 */
#include "engine/plugins/vst3/vst3_scan.h"

#include <cstring>
#include <iterator>
#include <optional>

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
      // The class id is recovered from the identifier text, as PluginInfo is what comes back from
      // the scanner. An id that does not read is still listed but not registered.
      if (const auto class_id = class_id_of(info.id)) {
        register_plugin(info.id, {bundle, *class_id, info.kind == "instrument"});
      }
      // Moving comes last, because the registration above still reads info.id and info.kind.
      all.push_back(std::move(info));
    }
  }
  return all;
}

namespace {

// What the scan reads of one class of a factory.
struct ClassRecord {
  abi::Tuid cid{};
  std::string category;
  std::string name;
  std::string vendor;
  bool instrument = false;
};

// `factory` is borrowed from the module and not counted here; the two newer interfaces are
// references of their own, released with this struct, and empty when the plugin lacks them.
struct Factories {
  abi::IPluginFactory* factory;
  Ref<abi::IPluginFactory2> factory2;
  Ref<abi::IPluginFactory3> factory3;
};

Factories factories_of(abi::IPluginFactory* factory) {
  return {factory, query<abi::IPluginFactory2>(factory, abi::IPLUGINFACTORY2_IID),
          query<abi::IPluginFactory3>(factory, abi::IPLUGINFACTORY3_IID)};
}

// VST3 joins sub-categories with bars, as in "Instrument|Synth", so the word is looked for
// anywhere in the text.
bool is_instrument(std::string_view sub_categories) { return sub_categories.find("Instrument") != std::string::npos; }

// A class's record; a class registered with UTF-16 information only refuses getClassInfo and is read
// through getClassInfoUnicode. None when neither answers.
std::optional<ClassRecord> class_record(const Factories& f, std::int32_t index) {
  if (abi::PClassInfo info{}; f.factory->getClassInfo(index, &info) == abi::OK) {
    ClassRecord record{info.cid, text8(info.category, sizeof info.category), text8(info.name, sizeof info.name), "",
                       false};
    // Vendor and sub-categories exist from the second factory version on. Without it the vendor
    // stays empty and the class counts as an effect.
    if (abi::PClassInfo2 info2{}; f.factory2 && f.factory2->getClassInfo2(index, &info2) == abi::OK) {
      record.vendor = text8(info2.vendor, sizeof info2.vendor);
      record.instrument = is_instrument(text8(info2.sub_categories, sizeof info2.sub_categories));
    }
    return record;
  }
  abi::PClassInfoW wide{};
  if (!f.factory3 || f.factory3->getClassInfoUnicode(index, &wide) != abi::OK) return std::nullopt;
  // Category and sub-categories are 8-bit text even in the wide record; name and vendor are UTF-16
  // and need their length in units, hence std::size instead of sizeof.
  return ClassRecord{wide.cid, text8(wide.category, sizeof wide.category), text16(wide.name, std::size(wide.name)),
                     text16(wide.vendor, std::size(wide.vendor)),
                     is_instrument(text8(wide.sub_categories, sizeof wide.sub_categories))};
}

}  // namespace

std::vector<PluginInfo> scan_bundle(const fs::path& bundle) {
  const auto module = load_module(bundle);
  if (!module) {
    harmalux::log::failure("plugins", "{}", module.error());
    return {};
  }
  const Factories factories = factories_of((*module)->factory);
  std::vector<PluginInfo> found;
  const std::int32_t count = factories.factory->countClasses();
  for (std::int32_t index = 0; index < count; ++index) {
    const auto record = class_record(factories, index);
    // Factories also list classes that are not plugins in themselves, such as separate
    // controllers. An unreadable class is skipped without ending the walk.
    if (!record || record->category != abi::AUDIO_MODULE_CLASS) continue;
    const std::string id = identifier(record->cid);
    register_plugin(id, {bundle, record->cid, record->instrument});
    found.push_back({id, record->name, record->vendor, record->instrument ? "instrument" : "effect", "vst3"});
  }
  return found;
}

// Registry entries hold no name, so it is read from the factory again by matching the class id.
// When load calls this, the module is already open and load_module just looks it up.
std::optional<std::string> scan_name(const std::string& id) {
  const auto entry = registered(id);
  if (!entry) return std::nullopt;
  const auto module = load_module(entry->bundle);
  if (!module) return std::nullopt;
  const Factories factories = factories_of((*module)->factory);
  const std::int32_t count = factories.factory->countClasses();
  for (std::int32_t index = 0; index < count; ++index) {
    if (const auto record = class_record(factories, index); record && record->cid == entry->class_id) return record->name;
  }
  return std::nullopt;
}

}  // namespace native_engine::plugins::vst3
