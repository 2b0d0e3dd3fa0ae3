// Plugins as users install them, in the started app: an instrument that declares an input, an
// effect known only by UTF-16 class information, a mono effect and an editor that lives on the
// host's run loop are scanned by the app's own scanner children, loaded, played by a page, and the
// editor opens in a window that follows its size.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "engine/plugins/isolated/isolated_scan.h"
#include "running_app.h"
#include "scoped_env.h"
#include "tests/engine/server/page_client.h"
#include "test_paths.h"
#include "wait_until.h"
#include "x11_windows.h"

namespace harmalux::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using native_engine::server::testing::PageClient;

constexpr const char* ORIGIN = "http://127.0.0.1:5173";
const std::string INPUT_SYNTH = "clap:harmalux.test.input-synth";
const std::string UNICODE = "vst3:0C0DE000161616160000000000000001";
const std::string MONO = "vst3:000000014D4F4E4F0000000000000001";
const std::string RUNLOOP = "vst3:0000000252554E4C0000000000000001";

// The page's project: the synth holds a note for the whole test, through the three effects.
std::string project() {
  const auto insert = [](const char* id, const std::string& plugin) {
    return fmt::format(R"({{"id":"{}","type":"native","enabled":true,"pluginId":"{}"}})", id, plugin);
  };
  return fmt::format(
      R"({{"type":"setProject","project":{{"lanes":[{{"id":"synth","gain":1,"pan":0,"mute":false,"solo":false,)"
      R"("instrument":{{"kind":"native","pluginId":"{}"}},"notes":[{{"on":0,"off":60,"pitch":60,"velocity":100}}],)"
      R"("inserts":[{},{},{}]}}],"buses":[]}}}})",
      INPUT_SYNTH, insert("unicode", UNICODE), insert("mono", MONO), insert("editor", RUNLOOP));
}

TEST(AppPlugins, TestPluginsAsShippedLoadPlayAndOpen) {
  const fs::path dir = scratch_dir("app_plugins");
  const fs::path home = dir / "home";
  fs::create_directories(home / ".clap");
  fs::create_directories(home / ".vst3");
  fs::copy_file(fs::path(TEST_CLAP_DIR) / "inputsynth.clap", home / ".clap" / "inputsynth.clap");
  for (const char* bundle : {"unicode", "mono", "runloop"}) {
    fs::copy(fs::path(TEST_VST3_DIR) / fmt::format("{}.vst3", bundle), home / ".vst3" / fmt::format("{}.vst3", bundle),
             fs::copy_options::recursive);
  }
  const std::uint16_t port = free_port();
  ScopedEnv env;
  env.set("HOME", home.string());
  env.set("HARMALUX_ENGINE_PORT", std::to_string(port));
  env.set("HARMALUX_ENGINE_ORIGINS", ORIGIN);
  env.set("HARMALUX_ENGINE_VIRTUAL_MIDI", "0");
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_CACHE_HOME", (dir / "cache").string());
  for (const char* name : {"HARMALUX_ENGINE_SCANNER", "HARMALUX_ENGINE_SCAN_CACHE", "HARMALUX_ENGINE_SCAN_IN_PROCESS",
                           "CLAP_PATH"}) {
    env.unset(name);
  }
  RunningApp app(HARMALUX_APP_PROGRAM, dir / "app.txt");
  // Each bundle's scanner child may take up to its own limit on a loaded machine.
  const auto scan_limit = 4 * native_engine::plugins::isolated::ANSWER_TIME_LIMIT + HANG_LIMIT;
  ASSERT_TRUE(wait_until([&] { return app.output().find("[plugins] 4 found") != std::string::npos; }, scan_limit))
      << app.output();
  ASSERT_TRUE(wait_until([&] { return app.output().find("[server] ws://") != std::string::npos; }, HANG_LIMIT))
      << app.output();

  auto page = PageClient::connect(port, ORIGIN);
  ASSERT_NE(page, nullptr);
  // The listing reaches pages, the UTF-16 name included. One scan: each would run in turn before
  // the page's later requests.
  std::optional<std::string> hello;
  page->send_text(R"({"type":"scanPlugins"})");
  ASSERT_TRUE(wait_until([&] {
    hello = page->read_type("hello", 1000ms);
    return hello && hello->find(RUNLOOP) != std::string::npos;
  }, HANG_LIMIT)) << app.output();
  for (const std::string& id : {INPUT_SYNTH, UNICODE, MONO}) EXPECT_NE(hello->find(id), std::string::npos) << id;
  EXPECT_NE(hello->find("T\u00EBst \u00DCn\u00EFcode Gain"), std::string::npos) << *hello;

  page->send_text(project());
  page->send_text(R"({"type":"play","from":0})");
  // It plays on: the position passes a second with every plugin in the chain.
  bool played = false;
  std::string seen;
  ASSERT_TRUE(wait_until([&] {
    const auto frame = page->read(1000ms);
    if (!frame || !frame->text) return false;
    if (native_engine::server::testing::type_of(frame->data) == "error") seen += frame->data + "\n";
    if (frame->data.find(R"("playing":true)") == std::string::npos) return false;
    const auto at = frame->data.find(R"("position":)");
    played = at != std::string::npos && std::stod(frame->data.substr(at + 11)) > 1.0;
    return played;
  }, HANG_LIMIT)) << app.output();
  EXPECT_TRUE(seen.empty()) << seen;
  EXPECT_TRUE(app.alive());

  // The editor opens in the app, and its window follows the size it asks for on its run loop.
  X11Windows x;
  ASSERT_TRUE(x.open());
  page->send_text(R"({"type":"openPluginWindow","key":"editor","title":"Run Loop Editor"})");
  std::optional<Window> window;
  ASSERT_TRUE(wait_until([&] { return (window = x.shown("Run Loop Editor")).has_value(); }, HANG_LIMIT)) << app.output();
  EXPECT_TRUE(wait_until([&] { return x.size(*window) == std::pair(320, 240); }, HANG_LIMIT))
      << x.size(*window).first << "x" << x.size(*window).second << "\n" << app.output();
  EXPECT_NE(app.output().find("[app] plugin window: Run Loop Editor"), std::string::npos) << app.output();
  EXPECT_TRUE(app.alive());
}

}  // namespace
}  // namespace harmalux::testing
