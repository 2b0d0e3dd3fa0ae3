// The reference project playing in a loop through a started harmalux-app, for a while: its clips are
// uploaded as a page would, the project is set and played again from the start at its end. Prints
// the xruns that "stats" counted, the output callback's peak load and the app's resident memory at
// the start and the end.
//   app_soak HARMALUX_APP SECONDS
// The environment chooses the rest (HARMALUX_ENGINE_FRAMES, the PulseAudio server, the display).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_process.h"
#include "base/json_reader.h"
#include "bench/reference_project.h"
#include "engine/input/wav_writer.h"
#include "tests/app/running_app.h"

using namespace std::chrono_literals;
using harmalux::testing::RunningApp;

namespace {

// A "CLIP" upload: tag, the header's length (little-endian), the header, the audio file.
std::vector<std::uint8_t> clip_frame(int clip) {
  const std::string header = fmt::format(R"({{"key":"reference-clip-{0}","name":"clip-{0}.wav"}})", clip);
  std::vector<std::uint8_t> out{'C', 'L', 'I', 'P'};
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(header.size() >> shift));
  out.insert(out.end(), header.begin(), header.end());
  const auto wav = native_engine::input::wav_24(reference::clip_samples(clip), reference::CLIP_RATE);
  if (wav) out.insert(out.end(), wav->begin(), wav->end());
  return out;
}

std::optional<double> number(const harmalux::json::Value& message, std::string_view key) {
  const auto* value = message.find(key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->as_double();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: app_soak HARMALUX_APP SECONDS\n");
    return 2;
  }
  const std::filesystem::path program = argv[1];
  const auto length = std::chrono::seconds(std::max(10, std::atoi(argv[2])));
  const std::uint16_t port = harmalux::testing::free_port();
  ::setenv("HARMALUX_ENGINE_PORT", std::to_string(port).c_str(), 1);
  ::setenv("HARMALUX_ENGINE_ORIGINS", app_bench::PAGE_ORIGIN, 1);
  const auto log = std::filesystem::temp_directory_path() / fmt::format("harmalux-app-soak-{}.txt", ::getpid());

  RunningApp app(program, log);
  auto page = app_bench::greeted_page(port, 20s);
  if (!page) {
    fmt::print(stderr, "the app greeted no page:\n{}", app.output());
    return 1;
  }
  for (int clip = 1; clip <= reference::CLIPS; ++clip) page->send_binary(clip_frame(clip));
  std::ifstream in(std::string(HARMALUX_SOURCE_DIR) + "/bench/fixtures/reference_project.json");
  const std::string project{std::istreambuf_iterator<char>(in), {}};
  page->send_text(fmt::format(R"({{"type":"setProject","project":{}}})", project));
  page->send_text(R"({"type":"play","from":0})");

  std::optional<double> xruns_at_start;
  double xruns = 0.0;
  double memory_at_start = 0.0;
  double peak_load = 0.0;  // the callback's busiest block as a share of its period, once settled
  int loops = 0;
  bool restarted = false;
  const auto begin = std::chrono::steady_clock::now();
  const auto settled = begin + 5s;
  while (std::chrono::steady_clock::now() - begin < length) {
    const auto frame = page->read(2000ms);
    if (!frame) {
      fmt::print(stderr, "the app stopped answering:\n{}", app.output());
      return 1;
    }
    if (!frame->text) continue;
    const auto message = harmalux::json::parse(frame->data);
    if (!message || native_engine::server::testing::type_of(frame->data) != "stats") continue;
    xruns = number(*message, "xruns").value_or(xruns);
    if (!xruns_at_start && std::chrono::steady_clock::now() >= settled) {
      xruns_at_start = xruns;
      memory_at_start = app_bench::resident_mib(app.pid());
    }
    if (xruns_at_start) peak_load = std::max(peak_load, number(*message, "cpuLoad").value_or(0.0));
    // At the project's end it plays again from the start.
    const double position = number(*message, "position").value_or(0.0);
    if (position >= reference::PROJECT_SECONDS && !restarted) {
      page->send_text(R"({"type":"play","from":0})");
      restarted = true;
      ++loops;
    } else if (position < reference::PROJECT_SECONDS) {
      restarted = false;
    }
  }
  const double memory_at_end = app_bench::resident_mib(app.pid());
  fmt::print("app soak, {} s, {} loops of the reference project: {:.0f} xruns counted by stats after the first 5 s "
             "({:.0f} in all; target 0)\n",
             length.count(), loops, xruns - xruns_at_start.value_or(0.0), xruns);
  fmt::print("output callback load at its peak: {:.2f} of the block (target <= 0.5)\n", peak_load);
  fmt::print("app resident memory: {:.1f} MiB at the start, {:.1f} MiB at the end\n", memory_at_start, memory_at_end);
  app.stop();
  std::filesystem::remove(log);
  return 0;
}
