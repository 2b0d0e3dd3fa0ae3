// The product's main path: a web page served on 127.0.0.1, opened in headless Chromium, drives the
// started app over its WebSocket ("hello", "setOutputDevice", "setProject" with a synth lane,
// "play"), and its note comes out of the test sink at the note's pitch.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../services/command.h"
#include "http_stand_in.h"
#include "running_app.h"
#include "scoped_env.h"
#include "test_paths.h"
#include "wait_until.h"

namespace harmalux::testing {
namespace {

using namespace std::chrono_literals;
constexpr double RATE = 48000.0;
constexpr const char* SINK = "harmalux_app_e2e";

// The page as a web music editor would send it: it picks the output, then, once the engine says it
// plays there, sends its project (one synth lane, A4 from 0.3 s to 2.3 s) and plays it.
constexpr const char* PAGE = R"(<!doctype html><meta charset="utf-8"><title>Editor</title>
<script>
window.__log = [];
window.__played = false;
const params = new URLSearchParams(location.search);
const output = params.get("output");
const project = { lanes: [{ id: "lead", gain: 1, pan: 0, mute: false, solo: false,
  instrument: { kind: "synth", preset: "lead" }, notes: [{ on: 0.3, off: 2.3, pitch: 69, velocity: 110 }] }], buses: [] };
let sent = false;
const ws = new WebSocket(`ws://127.0.0.1:${params.get("engine")}`);
ws.onerror = () => __log.push("socket error");
ws.onclose = (event) => __log.push(`closed ${event.code}`);
ws.onmessage = (event) => {
  const m = JSON.parse(event.data);
  if (m.type === "hello") {
    __log.push(`hello on ${m.outputDevice}`);
    if (m.outputDevice !== output) {
      if (__log.length === 1) ws.send(JSON.stringify({ type: "setOutputDevice", name: output }));
    } else if (!sent) {
      sent = true;
      ws.send(JSON.stringify({ type: "setProject", project }));
      ws.send(JSON.stringify({ type: "play", from: 0 }));
    }
  } else if (m.type === "stats") {
    if (m.playing && m.position > 2.8 && !__played) {
      __log.push("played");
      __played = true;
    }
  } else {
    __log.push(m.type === "error" ? `error ${m.message}` : m.type);
  }
};
</script>)";

// Energy at one frequency (Goertzel).
double power_at(const std::vector<float>& x, double hz) {
  const double k = 2.0 * std::cos(2.0 * M_PI * hz / RATE);
  double s1 = 0.0, s2 = 0.0;
  for (float v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// The MIDI note among C4…F#5 whose fundamental is strongest: a note's harmonics lie above this
// range, so only its own fundamental can win.
int strongest_note(const std::vector<float>& x) {
  int best = 0;
  double most = -1.0;
  for (int note = 60; note <= 78; ++note) {
    const double p = power_at(x, 440.0 * std::pow(2.0, (note - 69) / 12.0));
    if (p > most) most = p, best = note;
  }
  return best;
}

std::vector<float> read_samples(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

TEST(AppMainPath, APageInChromiumPlaysANoteThatTheSinkHears) {
  const auto dir = scratch_dir("app_main_path");
  const auto loaded = run_command(fmt::format(
      "pactl load-module module-null-sink sink_name={0} rate=48000 sink_properties=device.description={0}", SINK));
  ASSERT_EQ(loaded.status, 0) << loaded.output;
  const std::string module = loaded.output.substr(0, loaded.output.find('\n'));
  struct Unload {
    std::string module;
    ~Unload() { run_command("pactl unload-module " + module); }
  } unload{module};

  HttpStandIn site([](const HttpRequest& request) {
    if (request.target.rfind("/editor", 0) != 0) return HttpReply{.status = 404};
    return HttpReply{.body = PAGE, .headers = {{"Content-Type", "text/html; charset=utf-8"}}};
  });
  const std::uint16_t port = free_port();
  ScopedEnv env;
  env.set("HARMALUX_ENGINE_PORT", std::to_string(port));
  env.set("HARMALUX_ENGINE_ORIGINS", site.base());
  env.set("HARMALUX_ENGINE_VIRTUAL_MIDI", "0");
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_CACHE_HOME", (dir / "cache").string());
  RunningApp app(HARMALUX_APP_PROGRAM, dir / "app.txt");
  ASSERT_TRUE(wait_until([&] { return app.output().find("[server] ws://") != std::string::npos; }, HANG_LIMIT)) << app.output();

  // The sink's monitor as mono floats from before the page opens to after it has played.
  const auto heard_file = dir / "heard.raw";
  RunningApp monitor("/bin/sh", dir / "parec.txt",
                     {"-c", fmt::format("exec parec -d {}.monitor --raw --format=float32le --rate=48000 --channels=1 "
                                        "--latency-msec=20 > '{}'", SINK, heard_file.string())});
  // It records once the sink's silence reaches the file.
  ASSERT_TRUE(wait_until([&] {
    std::error_code missing;
    return std::filesystem::file_size(heard_file, missing) > 0;
  }, HANG_LIMIT)) << "the monitor records";

  const auto browser = run_command(fmt::format("node '{}' '{}' '{}/editor?engine={}&output={}'",
                                               (source_dir() / "tests/app/page/main_path_browser.mjs").string(),
                                               source_dir().string(), site.base(), port, SINK));
  monitor.stop();
  EXPECT_EQ(browser.status, 0) << browser.output << app.output();
  EXPECT_NE(browser.output.find(fmt::format("hello on {}\n", SINK)), std::string::npos) << browser.output;
  EXPECT_EQ(browser.output.find("error"), std::string::npos) << browser.output;
  EXPECT_NE(browser.output.find("played\n"), std::string::npos) << browser.output;

  // The held part of the note: the loud stretch, without its first and last 0.2 s.
  const std::vector<float> heard = read_samples(heard_file);
  std::size_t first = heard.size(), last = 0;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (std::fabs(heard[i]) > 0.02f) first = std::min(first, i), last = i;
  }
  ASSERT_LT(first, last) << "the sink heard nothing in " << heard.size() << " frames";
  const auto margin = static_cast<std::size_t>(0.2 * RATE);
  ASSERT_GT(last - first, static_cast<std::size_t>(1.5 * RATE)) << "the note sounds about 2 s";
  const std::vector<float> held(heard.begin() + static_cast<long>(first + margin),
                                heard.begin() + static_cast<long>(last - margin));
  EXPECT_EQ(strongest_note(held), 69) << "A4 is heard";
  EXPECT_TRUE(app.alive());
}

}  // namespace
}  // namespace harmalux::testing
