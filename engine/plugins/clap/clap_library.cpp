/*
 * Opens CLAP shared objects and keeps the process-wide record of them. Opening goes from the
 * bundle path to dlopen, then to the clap_entry symbol, its init, and finally the plugin factory;
 * a step that fails ends it with a message. One registry mutex guards both the id table and the
 * opened libraries.
 */
#include "engine/plugins/clap/clap_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "engine/plugins/bundles.h"
#include "engine/plugins/plugin_text.h"

namespace native_engine::plugins::clap {
namespace fs = std::filesystem;
namespace {

std::expected<std::shared_ptr<ClapLibrary>, std::string> open_library(const fs::path& bundle) {
  const std::string shown = bundle.string();
  // A .clap shared object, or a bundle with its library in "Contents/MacOS".
  const auto executable = bundle_library(bundle, fs::path("Contents") / "MacOS");
  if (!executable) return std::unexpected(fmt::format("{} holds no library", shown));
  // RTLD_LOCAL keeps each library's symbols to itself, as they all export the same clap_entry
  // name; it is looked up through the handle below.
  void* handle = ::dlopen(executable->c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("Could not load {}: {}", shown, why ? why : "unknown error"));
  }
  // For failures after dlopen. The message is built before the handle is closed.
  auto fail = [handle](std::string why) {
    ::dlclose(handle);
    return std::unexpected(std::move(why));
  };
  const auto* entry = static_cast<const abi::PluginEntry*>(::dlsym(handle, "clap_entry"));
  if (entry == nullptr) return fail(fmt::format("{} is not a CLAP plugin", shown));
  if (entry->init == nullptr) return fail("No init");
  // The path string is a temporary that lives only until init returns.
  if (!entry->init(lossy_utf8(shown).c_str())) return fail(fmt::format("{} would not start", shown));
  if (entry->get_factory == nullptr) return fail("No factory");
  const auto* factory = static_cast<const abi::PluginFactory*>(entry->get_factory(abi::PLUGIN_FACTORY_ID));
  if (factory == nullptr) return fail(fmt::format("{} offers no plugins", shown));
  return std::make_shared<ClapLibrary>(ClapLibrary{handle, factory});
}

}  // namespace

Registry& registry() {
  // Built on first use, and the language makes that initialisation run once even when threads race
  // for it.
  static Registry the_registry;
  return the_registry;
}

std::optional<fs::path> bundle_of(const std::string& bare_id) {
  Registry& r = registry();
  const std::scoped_lock lock(r.mutex);
  const auto found = r.bundles.find(bare_id);
  if (found == r.bundles.end()) return std::nullopt;
  // Returns a copy, so the caller holds no reference into the map after the lock is released.
  return found->second;
}

void register_bundle(const std::string& bare_id, const fs::path& bundle) {
  Registry& r = registry();
  const std::scoped_lock lock(r.mutex);
  r.bundles.insert_or_assign(bare_id, bundle);
}

// The lock is held throughout, so no library is ever opened twice or two at once.
std::expected<std::shared_ptr<ClapLibrary>, std::string> load_library(const fs::path& bundle) {
  Registry& r = registry();
  // The plugin's init runs under this lock, and the mutex is not recursive: nothing reached from
  // open_library may call bundle_of, register_bundle or load_library.
  const std::scoped_lock lock(r.mutex);
  if (const auto found = r.libraries.find(bundle.string()); found != r.libraries.end()) return found->second;
  auto library = open_library(bundle);
  // Only successes are remembered, so a bundle that failed is tried afresh on the next call.
  if (library) r.libraries.emplace(bundle.string(), *library);
  return library;
}

std::string text(const char* chars) { return chars == nullptr ? std::string() : lossy_utf8(chars); }

}  // namespace native_engine::plugins::clap
