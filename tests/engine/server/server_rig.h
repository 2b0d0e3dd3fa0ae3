/*
 * Runs each test against its own engine and server, whose settings and cache lie in a scratch
 * directory. SetUp prepares the environment and the fake devices; a test may then change devices,
 * host or origins, and start() must come after those changes because it reads them. probe() and
 * page() work only once start() has run.
 */
#pragma once
// An engine on the fake device layer (or the one a test chooses) with its server on a free loopback
// port, and pages for it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../state/shared_probe.h"
#include "page_client.h"
#include "scoped_env.h"
#include "test_paths.h"
#include "wait_until.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "engine/server/server.h"
#include "platform/audio/fake_host.h"

namespace native_engine::server::testing {

using namespace std::chrono_literals;
using harmalux::testing::wait_until;
using harmalux::testing::HANG_LIMIT;

inline constexpr const char* PAGE_ORIGIN = "https://studio.harmalux.app";

class ServerRig : public ::testing::Test {
 protected:
  void SetUp() override {
    home = harmalux::testing::scratch_dir("server");
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    env.set("XDG_CACHE_HOME", (home / "cache").string());
    env.set("HARMALUX_ENGINE_VIRTUAL_MIDI", "0");
    // No MIDI system: the MIDI tests' server elsewhere on this machine is never reached.
    env.set("JACK_DEFAULT_SERVER", "harmalux-no-such-server");
    fake->add_device({{"Speakers", "spk", true, false}, {2, 48000, platform::BufferRange{32, 2048}}});
    fake->add_device({{"Mic", "mic", false, true}, {2, 48000, std::nullopt}});
    fake->set_default_output("spk");
    fake->set_default_input("mic");
  }

  // A failed ASSERT leaves only this function, not the test, so server can stay null; page()
  // checks for that.
  void start(ServeOptions options = {}) {
    settings::EngineConfig config;
    config.frames = 256;
    // Port 0 lets the system pick a free one, which page() asks the server for.
    config.port = 0;
    config.origins = origins;
    state::Engine engine = state::Engine::start(config, host);
    // Taken before the engine is moved into the server; the tests look at its state through this
    // pointer.
    shared = engine.shared;
    ASSERT_TRUE(wait_until([&] { return shared->output_info().sample_rate == 48000; }, HANG_LIMIT));
    auto started = Server::start(std::move(engine), std::move(options));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  state::testing::SharedProbe probe() const { return {*shared}; }

  std::unique_ptr<PageClient> page(std::optional<std::string> origin = PAGE_ORIGIN) {
    if (!server) {
      ADD_FAILURE() << "the server did not start";
      return nullptr;
    }
    auto client = PageClient::connect(server->port(), std::move(origin));
    EXPECT_NE(client, nullptr);
    if (client) {
      // The greeting is used up here, so a later wait for hello sees only a newer one.
      EXPECT_EQ(type_of(client->read()->data), "hello");
    }
    return client;
  }

  // Members go in reverse order, so env outlives the server and the shared state.
  harmalux::testing::ScopedEnv env;
  std::filesystem::path home;
  std::shared_ptr<platform::FakeAudioHost> fake = std::make_shared<platform::FakeAudioHost>();
  std::shared_ptr<platform::AudioHost> host = fake;
  std::vector<std::string> origins{"https://*.harmalux.app", "http://localhost:3000"};
  std::shared_ptr<state::Shared> shared;
  std::unique_ptr<Server> server;
};

// A member of a JSON text, re-written compactly.
inline std::string member(const std::string& text, std::string_view key) {
  auto document = harmalux::json::parse(text);
  // Neither placeholder is valid JSON, so it cannot pass for a value: a string comes back in
  // quotes and a null as null.
  if (!document) return "<unreadable>";
  const auto* value = document->find(key);
  return value ? harmalux::json::write(*value) : "<absent>";
}

}  // namespace native_engine::server::testing
