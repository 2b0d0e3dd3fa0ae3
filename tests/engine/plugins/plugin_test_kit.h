#pragma once
// What the plugin tests share: where our test plugins are built, a GLib main loop that plays the
// app's main thread, the log each test plugin keeps, and a private home with a CLAP folder.

#include <dlfcn.h>
#include <glib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/plugins/clap/clap_library.h"
#include "engine/plugins/main_thread.h"
#include "scoped_env.h"
#include "test_paths.h"

namespace plugin_tests {

namespace fs = std::filesystem;

inline fs::path built_clap(const std::string& name) { return fs::path(TEST_CLAP_DIR) / (name + ".clap"); }
inline fs::path scanner_program() { return TEST_SCANNER; }

// The runner the tests install: it posts jobs to the GLib main loop, or drops them while `drop` is
// set (the app quitting).
inline std::atomic<bool> drop_jobs{false};

inline void install_glib_runner() {
  static std::once_flag once;
  std::call_once(once, [] {
    native_engine::plugins::set_main_runner([](native_engine::plugins::Job job) {
      if (drop_jobs.load()) return;
      GSource* source = g_idle_source_new();
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            (*static_cast<native_engine::plugins::Job*>(data))();
            return G_SOURCE_REMOVE;
          },
          new native_engine::plugins::Job(std::move(job)),
          [](gpointer data) { delete static_cast<native_engine::plugins::Job*>(data); });
      g_source_attach(source, nullptr);
      g_source_unref(source);
    });
  });
}

// Runs work on a thread of its own while this (the process's main) thread runs the main loop.
inline void off_main(const std::function<void()>& work) {
  install_glib_runner();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// What a loaded test plugin logged so far, one event a line.
inline std::string plugin_log(const fs::path& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return "";
  using Read = std::size_t (*)(char*, std::size_t);
  auto read = reinterpret_cast<Read>(::dlsym(handle, "harmalux_test_log"));
  std::string text(65536, '\0');
  text.resize(read ? std::min(read(text.data(), text.size()), text.size()) : 0);
  ::dlclose(handle);
  return text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The log lines of the library that the registry loads a plugin id from, from the moment the
// watch was made (libraries stay loaded, so earlier tests in this process may have used them).
class PluginLog {
 public:
  explicit PluginLog(std::string bare_id) : bare_id_(std::move(bare_id)), skip_(text().size()) {}
  std::vector<std::string> lines() const { return lines_of(text().substr(std::min(skip_, text().size()))); }

 private:
  std::string text() const {
    const auto bundle = native_engine::plugins::clap::bundle_of(bare_id_);
    return bundle ? plugin_log(*bundle) : "";
  }
  std::string bare_id_;
  std::size_t skip_;
};

// A private home whose ~/.clap holds copies of the named test plugins, a private cache, and our
// scanner program as the scanner child.
struct PrivateHome {
  explicit PrivateHome(const std::string& test, const std::vector<std::string>& plugins = {}) {
    root = harmalux::testing::scratch_dir("plugins-" + test);
    fs::create_directories(root / "home" / ".clap");
    for (const std::string& name : plugins) install(name);
    env.set("HOME", (root / "home").string());
    env.set("XDG_CACHE_HOME", (root / "cache").string());
    env.set("HARMALUX_ENGINE_SCANNER", scanner_program().string());
    env.unset("HARMALUX_ENGINE_SCAN_CACHE");
    env.unset("HARMALUX_ENGINE_SCAN_IN_PROCESS");
    env.unset("CLAP_PATH");
  }
  fs::path clap_folder() const { return root / "home" / ".clap"; }
  fs::path install(const std::string& name, const std::string& as = "") {
    const fs::path to = clap_folder() / ((as.empty() ? name : as) + ".clap");
    fs::copy_file(built_clap(name), to, fs::copy_options::overwrite_existing);
    return to;
  }
  fs::path cache_file() const { return root / "cache" / "harmalux-native-engine" / "plugin-scan.json"; }

  fs::path root;
  harmalux::testing::ScopedEnv env;
};

}  // namespace plugin_tests
