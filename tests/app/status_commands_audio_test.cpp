// The status window's fourteen commands in-process: without an engine (another engine holds the
// port), with an engine on the clocked fake device, and the device commands with an engine on the
// test PulseAudio server and a null sink of the test's own. Only web addresses that are safe to
// hand to the browser are ever opened.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/identity.h"
#include "app/site_links.h"
#include "engine/input/input_taps.h"
#include "engine/settings/preferences.h"
#include "engine/state/engine.h"
#include "platform/audio/fake_host.h"
#include "platform/audio/system_audio.h"
#include "scoped_env.h"
#include "test_paths.h"
#include "wait_until.h"
#include "../engine/state/shared_probe.h"
#include "../platform/run_program.h"
#include "../platform/scoped_sink.h"

namespace harmalux_app {
namespace {

using namespace std::chrono_literals;
using harmalux::testing::wait_until;
using harmalux::testing::HANG_LIMIT;
namespace state = native_engine::state;

// Built on the first call and then shared by the tests of this process. The result is dereferenced
// unchecked, so the build has to succeed here.
const AppContext& context() {
  static const AppContext made = *build_context();
  return made;
}

// "ok " and the reply, or "error " and the text.
std::string call(AppState& app, std::string_view name, std::string_view args = "{}") {
  // Arguments go in as JSON text and the reply comes back as JSON text, so the tests compare the
  // exact wording and field order a page would receive.
  const auto answer = answer_page_call(app, context(), name, args);
  return answer ? "ok " + *answer : "error " + answer.error();
}

// Records the addresses that would go to the browser.
struct OpenedLinks {
  // The opener keeps a pointer to this object, so the object has to stay where it was built for as
  // long as the opener is set.
  OpenedLinks() {
    set_link_opener([this](std::string_view address) { opened.emplace_back(address); });
  }
  // Takes the opener away before the list it writes to is gone; a later call would otherwise write
  // to a destroyed object.
  ~OpenedLinks() { set_link_opener({}); }
  std::vector<std::string> opened;
};

// Members are destroyed in reverse order: the link recorder goes first and the environment last,
// so the settings made in SetUp still hold while the derived fixtures' engine and app are taken
// down.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the running test, so the configuration and cache one test writes
    // do not reach the next.
    home = harmalux::testing::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    env.set("XDG_CACHE_HOME", (home / "cache").string());
    env.set("HOME", home.string());
    env.set("HARMALUX_ENGINE_VIRTUAL_MIDI", "0");
    // The trailing slash is deliberate: the address opened later must still have a single slash
    // before "dashboard".
    env.set("HARMALUX_SITE_URL", "https://studio.example.test/");
  }

  harmalux::testing::ScopedEnv env;
  std::filesystem::path home;
  OpenedLinks links;
};

// The app state has no engine and its problem text is set by hand, so no port has to be taken.
// Reading commands answer with empty values, some actions quietly succeed, and those that need the
// engine report that it is not running.
TEST_F(Commands, WithoutAnEngineEachCommandGivesItsAnswer) {
  AppState app;
  app.problem = "Another Harmalux engine already runs on this computer (port 47800).";
  const std::string not_running = "error The engine is not running";
  struct Case {
    std::string name;
    std::string args;
    std::string answer;
  };
  // The order of the checks shows in the rows: set_output_volume with a number reaches the command
  // and fails for want of an engine, while the same command with "loud" is already refused for its
  // argument.
  const std::vector<Case> cases{
      {"status", "{}",
       R"(ok {"running":false,"problem":"Another Harmalux engine already runs on this computer (port 47800).",)"
       R"("outputDevice":"","driver":"","sampleRate":0,"bufferFrames":0,"midiInputs":[],"audioInput":null,)"
       R"("recording":false,"testingInput":false,"inputDevices":[],"preferredInput":null,"plugins":0,)"
       R"("keyboard":false,"keyboardProblem":null,"projectLanes":null,"lastNote":null,"noteCount":0})"},
      {"levels", "{}", R"(ok {"peakLeft":0.0,"peakRight":0.0,"bands":[],"inputPeak":0.0})"},
      {"jobs", "{}", "ok []"},
      {"plugins", "{}", "ok []"},
      {"connections", "{}", "ok []"},
      {"open_job", R"({"id":"a","download":true})", "ok null"},
      {"rescan_midi", "{}", "ok null"},
      {"test_input", R"({"on":true})", not_running},
      {"set_input_device", R"({"device":"Test_Output_A"})", not_running},
      {"set_output_device", R"({"device":""})", not_running},
      {"set_output_volume", R"({"level":0.5})", not_running},
      {"set_output_muted", R"({"muted":true})", not_running},
      // Calls the bridge refuses before a command runs.
      {"set_output_volume", R"({"level":"loud"})", "error The argument level must be a number"},
      {"test_input", "{}", "error The argument on is missing"},
      {"open_job", R"({"id":"a","download":"yes"})", "error The argument download must be true or false"},
      {"reboot", "{}", "error The command reboot is not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(app, c.name, c.args), c.answer) << c.name << " " << c.args;
  // The open_job row asked for a job that does not exist: it was answered with "ok null", yet
  // nothing may have gone to the browser.
  EXPECT_TRUE(links.opened.empty());

  // The site's address comes from the setting made in SetUp, so this command works without an
  // engine.
  EXPECT_EQ(call(app, "open_site"), "ok null");
  EXPECT_EQ(links.opened, std::vector<std::string>{"https://studio.example.test/dashboard"});

  // The device table still lists the system's devices; the engine's own output is unknown.
  const std::string devices = call(app, "audio_devices");
  // The list's start and two pieces of it are compared rather than the whole text, as the other
  // devices depend on the machine.
  EXPECT_TRUE(devices.starts_with(R"(ok {"outputs":[)")) << devices;
  EXPECT_NE(devices.find(R"({"name":"Test_Output_A","kind":"Virtual"})"), std::string::npos) << devices;
  EXPECT_NE(devices.find(R"("volume":null,"muted":null,"systemWide":true})"), std::string::npos) << devices;
}

// The app is destroyed before the engine and the engine before this fixture's hold on the fake
// device, following the reverse order of the members.
class EngineCommands : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    // Devices and defaults are in place before the engine starts, so it finds them on its first
    // look. The 64 frames asked for below lie inside this output's range of 32 to 2048.
    fake->add_device({{"Speakers", "spk", true, false}, {2, 44100, native_engine::platform::BufferRange{32, 2048}}});
    fake->add_device({{"Mic", "mic", false, true}});
    fake->set_default_output("spk");
    fake->set_default_input("mic");
    native_engine::settings::EngineConfig config;
    config.frames = 64;
    config.port = 47998;
    engine = std::make_unique<state::Engine>(state::Engine::start(config, fake));
    // The app gets the engine's shared state, not the engine itself, which the fixture keeps and
    // ends.
    app.engine = engine->shared;
    // The output may not be open yet when start returns. Waiting for the fake's rate of 44100 lets
    // the tests rely on a running output; if it never comes, the fatal failure skips the test
    // body.
    ASSERT_TRUE(wait_until([&] { return app.engine->output_info().sample_rate == 44100; }, HANG_LIMIT));
  }
  state::Shared& shared() { return *app.engine; }
  // Made afresh for each use over the same shared state, so what one probe changes the next one
  // sees.
  state::testing::SharedProbe probe() { return {shared()}; }

  std::shared_ptr<native_engine::platform::FakeAudioHost> fake = std::make_shared<native_engine::platform::FakeAudioHost>();
  std::unique_ptr<state::Engine> engine;
  AppState app;
};

// Each part of the state is changed directly and then read back through the commands, which shows
// that a reply reflects the state at the time of the call.
TEST_F(EngineCommands, StatusAndLevelsCopyTheEnginesState) {
  std::string status = call(app, "status");
  EXPECT_TRUE(status.starts_with(R"(ok {"running":true,"problem":null,"outputDevice":"Speakers",)")) << status;
  EXPECT_NE(status.find(R"("sampleRate":44100,"bufferFrames":64,)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("inputDevices":["Mic"])"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("projectLanes":null,"lastNote":null,"noteCount":0})"), std::string::npos) << status;

  // An empty project turns projectLanes from null to 0: no project and a project without lanes are
  // different answers.
  probe().store(native_engine::project::ProjectSpec{});
  // Two notes from two devices: the count must reach 2 while the text describes the later one,
  // where key 60 reads as C4, followed by velocity 100 and the device.
  shared().saw_note(0, 1, "Pads");
  shared().saw_note(60, 100, "Keys");
  status = call(app, "status");
  EXPECT_NE(status.find(R"("projectLanes":0,"lastNote":"C4 · 100 · Keys","noteCount":2})"), std::string::npos) << status;

  {
    // The inner block ends the lock before the command is called, so the call does not run while
    // this thread still holds it.
    const std::scoped_lock lock(app.levels.lock);
    // Fractions such as 0.125 are exact in binary, so the reply's text can be compared digit for
    // digit.
    app.levels.reading = {0.5f, 0.25f, {0.125f, 1.0f}};
  }
  // The two peaks get different values to tell them apart: the reply must show 0.75, the second
  // call 0.0 because reading resets that peak, and the other must still be 0.5 afterwards.
  native_engine::input::raise_peak(*probe().input().levels_peak, 0.75f);
  native_engine::input::raise_peak(*probe().input().stats_peak, 0.5f);
  EXPECT_EQ(call(app, "levels"), R"(ok {"peakLeft":0.5,"peakRight":0.25,"bands":[0.125,1.0],"inputPeak":0.75})");
  EXPECT_EQ(call(app, "levels"), R"(ok {"peakLeft":0.5,"peakRight":0.25,"bands":[0.125,1.0],"inputPeak":0.0})")
      << "each input peak is seen once";
  EXPECT_EQ(native_engine::input::peak_value(*probe().input().stats_peak), 0.5f) << "the pages' peak is left alone";
}

// Each list is filled through the engine's own state and read back by its command. Fields the test
// leaves unset must still appear, as an empty string or null.
TEST_F(EngineCommands, ListsComeFromTheBoardThePluginsAndTheRegistry) {
  native_engine::jobs::JobTicket ticket;
  ticket.id = "j1";
  ticket.kind = "mix";
  ticket.title = "Mix";
  // The job is started before its progress is reported, since progress finds it by the id "j1".
  probe().job_board().start(ticket);
  probe().job_board().progress("j1", 12.5f);
  EXPECT_EQ(call(app, "jobs"),
            R"(ok [{"id":"j1","title":"Mix","summary":"","progress":12.5,"state":"running","error":null,"link":null,"download":null}])");
  probe().set_plugins({{"clap:a", "Alpha", "Us", "instrument", "clap"}});
  EXPECT_EQ(call(app, "plugins"), R"(ok [{"id":"clap:a","name":"Alpha","vendor":"Us","kind":"instrument","format":"clap"}])");
  auto first = shared().open_page("https://studio.harmalux.app", "Mozilla/5.0 Chrome/120.0");
  auto second = shared().open_page("https://other.harmalux.app", "Mozilla/5.0 Firefox/121.0");
  const std::string pages = call(app, "connections");
  EXPECT_TRUE(pages.starts_with(R"(ok [{"id":)")) << pages;
  // Pages are listed in the order they were opened, so the first one's address comes earlier in
  // the text.
  EXPECT_LT(pages.find("studio.harmalux.app"), pages.find("other.harmalux.app")) << pages;
  EXPECT_EQ(call(app, "rescan_midi"), "ok null");
}

// Every job gets both a result link and a download link, and the recorder shows which of them got
// through. A refused address gives an empty list, not an error.
TEST_F(EngineCommands, OnlySafeWebAddressesOfAJobAreOpened) {
  struct Case {
    std::string link;
    std::optional<std::string> download;
    std::vector<std::string> opened;  // by the result link, then by the download link
  };
  const std::vector<Case> cases{
      {"https://studio.harmalux.app/item/1", "https://storage.example/f.wav",
       {"https://studio.harmalux.app/item/1", "https://storage.example/f.wav"}},
      {"http://localhost:5173/item/1", "http://localhost/f.wav", {"http://localhost:5173/item/1", "http://localhost/f.wav"}},
      // Look-alike local addresses, other schemes and shell text never reach the desktop's handlers.
      {"http://localhost.evil.example/item", "http://localhost@evil.example/f", {}},
      {"http://evil.example/item", "file:///etc/passwd", {}},
      {"javascript:alert(1)", "harmalux://localhost/index.html", {}},
      {"https://a.example/x y", "https://a.example/$(touch${IFS}x)\n", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each row, job1 to job6, keeps the links of earlier rows out of the lookup.
    const std::string id = "job" + std::to_string(++n);
    native_engine::jobs::JobTicket ticket;
    ticket.id = id;
    ticket.kind = "mix";
    probe().job_board().start(ticket);
    probe().job_board().link(id, c.link, c.download);
    // Cleared for each row, so the comparison below covers just this row's two calls.
    links.opened.clear();
    // The answer is "ok null" whether or not the address is opened, so these two lines cannot tell
    // a refusal; the recorded list does. Result link first, download second, as in the expected
    // lists.
    EXPECT_EQ(call(app, "open_job", R"({"id":")" + id + R"(","download":false})"), "ok null");
    EXPECT_EQ(call(app, "open_job", R"({"id":")" + id + R"(","download":true})"), "ok null");
    EXPECT_EQ(links.opened, c.opened) << c.link;
  }
  links.opened.clear();
  // An id that is not on the board is no error either, and opens nothing.
  EXPECT_EQ(call(app, "open_job", R"({"id":"unknown","download":false})"), "ok null");
  EXPECT_TRUE(links.opened.empty());
}

// The test flag changes as soon as the command returns, but the device opens and closes later, so
// flags are checked at once and the device is waited for.
TEST_F(EngineCommands, TheInputTestOpensTheInputAndClosesItAgain) {
  // The fake device moves only when told: each look lets its streams run one block.
  auto open_input = [&] {
    // An empty string means no input is open. As looking also advances the fake, repeated looks
    // inside wait_until are what let the change happen.
    fake->advance(1);
    return shared().input_view().device.value_or(std::string());
  };
  // Each change is a new revision of the engine's state, so the pages hear of it.
  const auto revision = [&] { return shared().current_revision(); };
  const auto before = revision();
  EXPECT_EQ(call(app, "test_input", R"({"on":true})"), "ok null");
  EXPECT_TRUE(shared().input_view().testing);
  EXPECT_GT(revision(), before);
  ASSERT_TRUE(wait_until([&] { return open_input() == "Mic"; }, HANG_LIMIT));
  EXPECT_NE(call(app, "status").find(R"("audioInput":"Mic","recording":false,"testingInput":true,)"), std::string::npos);

  // Taken again after the input has opened, so the comparison below measures the switching off and
  // not the changes before it.
  const auto tested = revision();
  EXPECT_EQ(call(app, "test_input", R"({"on":false})"), "ok null");
  EXPECT_FALSE(shared().input_view().testing);
  EXPECT_GT(revision(), tested);
  EXPECT_TRUE(wait_until([&] { return open_input().empty(); }, HANG_LIMIT));

  // A page holds the input open: the test only raises its flag, and ending it leaves the input open.
  ASSERT_TRUE(shared().input_request(7, std::optional<std::string>{}));
  // The request names no device, so the engine opens the default input, the fake's "Mic".
  ASSERT_TRUE(wait_until([&] { return open_input() == "Mic"; }, HANG_LIMIT));
  EXPECT_EQ(call(app, "test_input", R"({"on":true})"), "ok null");
  EXPECT_EQ(call(app, "test_input", R"({"on":false})"), "ok null");
  // That something does not happen cannot be waited for: the pause gives a wrong close time to
  // show before the input is looked at once more.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(open_input(), "Mic");
}

// "Speakers" exists in the fake device alone, so the system has no volume or mute for it. The two
// error texts differ: "That output is gone" concerns the engine's current output, "That device is
// gone" a device named in the call.
TEST_F(EngineCommands, TheEnginesOutputThatTheSystemDoesNotKnowCannotBeTurnedDown) {
  EXPECT_EQ(call(app, "set_output_volume", R"({"level":0.5})"), "error That output is gone");
  EXPECT_EQ(call(app, "set_output_muted", R"({"muted":true})"), "error That output is gone");
  EXPECT_EQ(call(app, "set_output_device", R"({"device":"No Such Device"})"), "error That device is gone");
  EXPECT_EQ(call(app, "set_input_device", R"({"device":"No Such Device"})"), "error That device is gone");
}

// The engine on the test PulseAudio server, with a USB-like null sink of the test's own.
class DeviceCommands : public Commands {
 protected:
  // PulseAudio's tools address the sink by this id, while the engine and the commands use the
  // readable name below; the tests need both for the same sink.
  static constexpr const char* sink_id = "tray_desk";
  static constexpr const char* sink_name = "Tray Desk";
  static constexpr const char* monitor_name = "Monitor of Tray Desk";

  // The null sink is already loaded here, as it is a member built before SetUp runs; an empty
  // module id means that loading failed and the test cannot go on.
  void SetUp() override {
    Commands::SetUp();
    ASSERT_FALSE(sink.module.empty());
    // Read before any test changes it, so that TearDown can put it back.
    default_source = pactl("get-default-source");
    native_engine::settings::EngineConfig config;
    config.frames = 256;
    config.port = 47997;
    // No audio host is passed, unlike in the fake fixture, so the engine opens the system's own
    // devices.
    engine = std::make_unique<state::Engine>(state::Engine::start(config));
    app.engine = engine->shared;
    // The tests start from a known output, the default that TearDown also restores.
    ASSERT_TRUE(wait_until([&] { return output() == "Test_Output_A"; }, HANG_LIMIT)) << output();
  }
  // Runs after failed tests too, and before the members are destroyed, so the defaults have moved
  // off the test's sink by the time it is unloaded. The next test's SetUp relies on test_out_a
  // being the default again.
  void TearDown() override {
    harmalux::testing::run_program({"pactl", "set-default-sink", "test_out_a"});
    harmalux::testing::run_program({"pactl", "set-default-source", default_source});
  }
  static std::string pactl(const std::string& what, const std::string& of = {}) {
    auto out = of.empty() ? harmalux::testing::run_program({"pactl", what}) : harmalux::testing::run_program({"pactl", what, of});
    // A failed run gives an empty string, which then fails the caller's comparison. Trailing
    // newlines are removed so that callers can compare whole answers.
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string output() { return app.engine->output_info().device; }

  // Declared before the engine and the app, so the sink is loaded before they exist and outlasts
  // them both.
  harmalux::testing::ScopedSink sink{sink_id, sink_name, "device.bus=usb"};
  std::string default_source;
  std::unique_ptr<state::Engine> engine;
  AppState app;
};

// Each change is checked from outside with pactl and from inside with the app's own reply, so a
// command that merely reports success would be caught.
TEST_F(DeviceCommands, ChoosingTheOutputMovesTheSystemAndTheEngineAndSetsItsVolumeAndMute) {
  std::string devices = call(app, "audio_devices");
  EXPECT_NE(devices.find(R"({"name":"Tray Desk","kind":"USB"})"), std::string::npos) << devices;
  EXPECT_NE(devices.find(R"("output":"Test_Output_A","followsDefault":true,)"), std::string::npos) << devices;
  EXPECT_NE(devices.find(R"("volume":1.0,"muted":false,"systemWide":true})"), std::string::npos) << devices;

  EXPECT_EQ(call(app, "set_output_device", R"({"device":"Tray Desk"})"), "ok null");
  // The system's default has changed by the time the command returns and is read at once; the
  // engine moves over on its own time and is waited for.
  EXPECT_EQ(pactl("get-default-sink"), sink_id);
  ASSERT_TRUE(wait_until([&] { return output() == sink_name; }, HANG_LIMIT)) << output();

  struct Case {
    std::string level;
    std::string raw;
  };
  // PulseAudio counts full volume as 65536, so 0.5 becomes 32768. Levels outside 0 to 1 are
  // clamped: 1.5 gives 65536 and -0.2 gives 0. The last row leaves the sink at full volume, which
  // the reply checked further down expects.
  for (const Case& c : {Case{"0.5", "32768"}, Case{"1.5", "65536"}, Case{"-0.2", "0"}, Case{"1", "65536"}}) {
    EXPECT_EQ(call(app, "set_output_volume", R"({"level":)" + c.level + "}"), "ok null");
    const std::string shown = pactl("get-sink-volume", sink_id);
    // The slash after the number closes the match, so a longer number that begins with the same
    // digits does not pass.
    EXPECT_NE(shown.find("front-left: " + c.raw + " /"), std::string::npos) << c.level << ": " << shown;
  }
  EXPECT_EQ(call(app, "set_output_muted", R"({"muted":true})"), "ok null");
  EXPECT_EQ(pactl("get-sink-mute", sink_id), "Mute: yes");
  devices = call(app, "audio_devices");
  // followsDefault stays true after a device was chosen, because the choice moved the system's
  // default rather than pinning the engine to one output.
  EXPECT_NE(devices.find(R"("output":"Tray Desk","followsDefault":true,)"), std::string::npos) << devices;
  EXPECT_NE(devices.find(R"("volume":1.0,"muted":true,)"), std::string::npos) << devices;
  EXPECT_EQ(call(app, "set_output_muted", R"({"muted":false})"), "ok null");
  EXPECT_EQ(pactl("get-sink-mute", sink_id), "Mute: no");

  // An empty name only reopens the engine on the system's default.
  harmalux::testing::run_program({"pactl", "set-default-sink", "test_out_b"});
  EXPECT_EQ(call(app, "set_output_device", R"({"device":""})"), "ok null");
  EXPECT_TRUE(wait_until([&] { return output() == "Test_Output_B"; }, HANG_LIMIT)) << output();
  // The default is still the one set by pactl above, which shows that the empty name moved the
  // engine alone.
  EXPECT_EQ(pactl("get-default-sink"), "test_out_b");
}

// A preferred input is set before each command so that the null seen afterwards proves the command
// cleared it; otherwise it could have been null from the start.
TEST_F(DeviceCommands, ChoosingTheInputMovesTheSystemDefaultAndTheEngineFollowsIt) {
  app.engine->set_preferred_input(std::string("Monitor of Test_Output_B"));
  EXPECT_EQ(call(app, "set_input_device", R"({"device":"Monitor of Tray Desk"})"), "ok null");
  // PulseAudio names a sink's monitor source after the sink with ".monitor" added, here
  // tray_desk.monitor, while the command was given its readable name.
  EXPECT_EQ(pactl("get-default-source"), std::string(sink_id) + ".monitor");
  EXPECT_NE(call(app, "status").find(R"("preferredInput":null,)"), std::string::npos);
  EXPECT_NE(call(app, "audio_devices").find(R"("input":"Monitor of Tray Desk",)"), std::string::npos);

  app.engine->set_preferred_input(std::string("Monitor of Test_Output_B"));
  // The empty name clears the preference without choosing a device, so the engine follows whatever
  // default the system has.
  EXPECT_EQ(call(app, "set_input_device", R"({"device":""})"), "ok null");
  EXPECT_EQ(pactl("get-default-source"), std::string(sink_id) + ".monitor") << "the default stays";
  EXPECT_NE(call(app, "status").find(R"("preferredInput":null,)"), std::string::npos);
}

// The sink is in use as the engine's output when it disappears, so the commands must look at the
// system's present devices and not at names they saw before.
TEST_F(DeviceCommands, AVanishedDeviceIsGoneForEveryCommand) {
  EXPECT_EQ(call(app, "set_output_device", R"({"device":"Tray Desk"})"), "ok null");
  ASSERT_TRUE(wait_until([&] { return output() == sink_name; }, HANG_LIMIT)) << output();
  // The unload has to succeed, or the errors expected below would have no cause.
  ASSERT_TRUE(sink.unload());
  EXPECT_EQ(call(app, "set_output_device", R"({"device":"Tray Desk"})"), "error That device is gone");
  EXPECT_EQ(call(app, "set_input_device", R"({"device":"Monitor of Tray Desk"})"), "error That device is gone");
  const std::string devices = call(app, "audio_devices");
  EXPECT_EQ(devices.find(R"("name":"Tray Desk")"), std::string::npos) << devices;
  // The engine moves on by itself at any moment; its output's old name no longer names a device.
  const auto volume = native_engine::platform::set_system_volume(sink_name, 0.5f);
  const auto mute = native_engine::platform::set_system_muted(sink_name, true);
  // Both calls must have failed before error() is read from either result, so this assertion is
  // fatal and ends the test if one succeeded.
  ASSERT_FALSE(volume || mute);
  EXPECT_EQ(volume.error(), "That output is gone");
  EXPECT_EQ(mute.error(), "That output is gone");
}

}  // namespace
}  // namespace harmalux_app
