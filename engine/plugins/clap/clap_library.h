#pragma once
// CLAP libraries: each bundle's library is opened once and stays open for the life of the process
// (its entry's deinit is never called), and the process-wide registry remembers which bundle
// declared which plugin id.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/plugins/clap/clap_abi.h"

namespace native_engine::plugins::clap {

struct ClapLibrary {
  void* handle = nullptr;
  const abi::PluginFactory* factory = nullptr;
};

struct Registry {
  std::mutex mutex;
  // Bare id (the part after "clap:") to the bundle that declared it; a later bundle wins.
  std::unordered_map<std::string, std::filesystem::path> bundles;
  // Bundle path, exactly as given, to its opened library; never removed.
  std::unordered_map<std::string, std::shared_ptr<ClapLibrary>> libraries;
};

Registry& registry();

// The registered bundle of a bare id, or none.
std::optional<std::filesystem::path> bundle_of(const std::string& bare_id);
void register_bundle(const std::string& bare_id, const std::filesystem::path& bundle);

// Opens the bundle's library, or hands back the one opened before.
std::expected<std::shared_ptr<ClapLibrary>, std::string> load_library(const std::filesystem::path& bundle);

// A C string from a plugin: null gives "", invalid UTF-8 becomes U+FFFD.
std::string text(const char* chars);

}  // namespace native_engine::plugins::clap
