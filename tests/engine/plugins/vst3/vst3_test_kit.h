#pragma once
// What the VST3 tests share: where our test bundles are built, a private home whose ~/.vst3 holds
// copies of them, and the probes our test plugins export.

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/plugins/vst3/vst3_module.h"
#include "plugin_test_kit.h"

namespace vst3_tests {

namespace fs = std::filesystem;

inline fs::path built_bundle(const std::string& name) { return fs::path(TEST_VST3_DIR) / (name + ".vst3"); }
inline fs::path built_library(const std::string& name) {
  return built_bundle(name) / "Contents" / "x86_64-linux" / (name + ".so");
}

// The ids our test plugins declare.
inline const std::string TONE = "vst3:70A1E000111111112222222233333333";
inline const std::string BARE = "vst3:0BA4E000444444445555555566666666";
inline const std::string GAIN = "vst3:48A1B2C300000000000000000A0B0CFF";
inline const std::string SMALL = "vst3:48A1B2C3000000010000000000000000";
inline const std::string UNICODE = "vst3:0C0DE000161616160000000000000001";
inline const std::string MONO = "vst3:000000014D4F4E4F0000000000000001";
inline const std::string RUNLOOP = "vst3:0000000252554E4C0000000000000001";
// Our failing classes: "vst3:FA110000" and the step that fails as the last digit.
inline std::string failing(int which) { return "vst3:FA11000000000000000000000000000" + std::to_string(which); }

struct Vst3Home : plugin_tests::PrivateHome {
  explicit Vst3Home(const std::string& test, const std::vector<std::string>& bundles = {"tone", "effect"})
      : PrivateHome("vst3-" + test) {
    fs::create_directories(vst3_folder());
    for (const std::string& name : bundles) install(name);
  }
  fs::path vst3_folder() const { return root / "home" / ".vst3"; }
  fs::path install(const std::string& name, const std::string& as = "") {
    const fs::path to = vst3_folder() / ((as.empty() ? name : as) + ".vst3");
    fs::copy(built_bundle(name), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return to;
  }
};

// A symbol of the library that the registry loaded an id's module from.
template <class F>
F probe(const std::string& id, const char* symbol) {
  const auto entry = native_engine::plugins::vst3::registered(id);
  if (!entry) return nullptr;
  auto module = native_engine::plugins::vst3::load_module(entry->bundle);
  if (!module) return nullptr;
  return reinterpret_cast<F>(::dlsym((*module)->library, symbol));
}

// The log lines of the module an id loads from, from the moment the watch was made.
class Vst3Log {
 public:
  explicit Vst3Log(std::string id) : id_(std::move(id)), skip_(text().size()) {}
  std::vector<std::string> lines() const { return plugin_tests::lines_of(text().substr(std::min(skip_, text().size()))); }

 private:
  std::string text() const {
    using Read = std::size_t (*)(char*, std::size_t);
    auto read = probe<Read>(id_, "harmalux_test_log");
    if (read == nullptr) return "";
    std::string all(65536, '\0');
    all.resize(std::min(read(all.data(), all.size()), all.size()));
    return all;
  }
  std::string id_;
  std::size_t skip_;
};

}  // namespace vst3_tests
