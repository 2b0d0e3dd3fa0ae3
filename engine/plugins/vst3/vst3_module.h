#pragma once
// VST3 modules: each bundle's library is opened once, entered and asked for its factory, and stays
// loaded for the life of the process. The process-wide registry maps plugin identifiers to their
// bundle and class, and bundle paths to their opened modules.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/plugins/vst3/vst3_abi.h"

namespace native_engine::plugins::vst3 {

struct Module {
  abi::IPluginFactory* factory = nullptr;  // never released
  void* library = nullptr;                 // never closed
};

struct RegistryEntry {
  std::filesystem::path bundle;
  abi::Tuid class_id{};
  bool instrument = false;
};

namespace registry {
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, RegistryEntry> plugins;
  // Bundle path, exactly as given, to its module; never removed.
  std::unordered_map<std::string, std::shared_ptr<Module>> modules;
};
// Created empty on first use.
Registry& REGISTRY();
}  // namespace registry

std::optional<RegistryEntry> registered(const std::string& id);
void register_plugin(const std::string& id, RegistryEntry entry);

// Opens the bundle's module, or hands back the one opened before.
std::expected<std::shared_ptr<Module>, std::string> load_module(const std::filesystem::path& bundle);

// "vst3:" and the class id as 32 upper-case hexadecimal digits.
std::string identifier(const abi::Tuid& class_id);
// The class id of an identifier, hexadecimal digits of either case; none when it does not read.
std::optional<abi::Tuid> class_id_of(std::string_view id);

}  // namespace native_engine::plugins::vst3
