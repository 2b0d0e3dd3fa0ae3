/*
 * Turns a bundle path into an opened module and keeps the process-wide registry. load_module looks
 * the path up under the registry mutex and calls open_module only on a miss: that finds the
 * library, loads it, runs its entry and fetches the factory, undoing these steps when one fails.
 * registered and register_plugin read and write the plugin map under the same mutex. identifier
 * and class_id_of convert between a class id and the text key used in that map.
 */
#include "engine/plugins/vst3/vst3_module.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "engine/plugins/bundles.h"

namespace native_engine::plugins::vst3 {
namespace fs = std::filesystem;
namespace {

// Runs with the registry mutex held by load_module. std::mutex is not recursive, so nothing
// reached from here may call registered, register_plugin or load_module.
std::expected<std::shared_ptr<Module>, std::string> open_module(const fs::path& bundle) {
  const std::string shown = bundle.string();
  const auto executable = bundle_library(bundle, fs::path("Contents") / "x86_64-linux");
  if (!executable) return std::unexpected(fmt::format("{} holds no library", shown));
  // RTLD_LOCAL keeps this plugin's symbols from being used to resolve those of libraries loaded
  // later.
  void* library = ::dlopen(executable->c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("Could not load {}: {}", shown, why ? why : "unknown error"));
  }
  // A module whose entry ran is let go through ModuleExit before it is closed. A library without
  // an entry point is accepted; a module that opens stays loaded, and ModuleExit is never called.
  bool entered = false;
  // `entered` is captured by reference, so the value at the moment of failure decides whether
  // ModuleExit runs. It must run before dlclose, which may unmap its code.
  auto fail = [library, &entered](std::string why) {
    if (entered) {
      if (auto leave = reinterpret_cast<abi::ModuleExitFn>(::dlsym(library, "ModuleExit")); leave != nullptr) leave();
    }
    ::dlclose(library);
    return std::unexpected(std::move(why));
  };
  if (auto entry = reinterpret_cast<abi::ModuleEntryFn>(::dlsym(library, "ModuleEntry")); entry != nullptr) {
    entered = true;
    if (!entry(library)) return fail(fmt::format("{} would not start", shown));
  }
  auto get_factory = reinterpret_cast<abi::GetPluginFactoryFn>(::dlsym(library, "GetPluginFactory"));
  if (get_factory == nullptr) return fail(fmt::format("{} is not a VST3 plugin", shown));
  abi::IPluginFactory* factory = get_factory();
  if (factory == nullptr) return fail(fmt::format("{} offers no plugins", shown));
  return std::make_shared<Module>(Module{factory, library});
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

registry::Registry& registry::REGISTRY() {
  static Registry the_registry;
  return the_registry;
}

// Hands back a copy, so the caller can use the entry after the lock is gone.
std::optional<RegistryEntry> registered(const std::string& id) {
  auto& r = registry::REGISTRY();
  const std::scoped_lock lock(r.mutex);
  const auto found = r.plugins.find(id);
  if (found == r.plugins.end()) return std::nullopt;
  return found->second;
}

void register_plugin(const std::string& id, RegistryEntry entry) {
  auto& r = registry::REGISTRY();
  const std::scoped_lock lock(r.mutex);
  r.plugins.insert_or_assign(id, std::move(entry));
}

// The lock is held throughout, so no module is ever opened twice or two at once.
std::expected<std::shared_ptr<Module>, std::string> load_module(const fs::path& bundle) {
  auto& r = registry::REGISTRY();
  const std::scoped_lock lock(r.mutex);
  if (const auto found = r.modules.find(bundle.string()); found != r.modules.end()) return found->second;
  // A failure is returned but not stored, so the next call for the same path tries again.
  auto module = open_module(bundle);
  if (module) r.modules.emplace(bundle.string(), *module);
  return module;
}

std::string identifier(const abi::Tuid& class_id) {
  std::string id = "vst3:";
  // Without the cast, a byte such as 0xAB would be negative where char is signed and print as
  // "-55" instead of "AB".
  for (const char byte : class_id) id += fmt::format("{:02X}", static_cast<unsigned char>(byte));
  return id;
}

std::optional<abi::Tuid> class_id_of(std::string_view id) {
  if (!id.starts_with("vst3:") || id.size() < 5 + 32) return std::nullopt;
  abi::Tuid class_id{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Byte i is read from the digits at 5 + 2i and 6 + 2i, past the five-character prefix: "A3"
    // gives 10 * 16 + 3 = 163.
    const int high = hex_digit(id[5 + 2 * i]);
    const int low = hex_digit(id[6 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    class_id[i] = static_cast<char>(high * 16 + low);
  }
  return class_id;
}

}  // namespace native_engine::plugins::vst3
