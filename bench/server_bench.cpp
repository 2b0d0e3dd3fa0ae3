// The WebSocket server with the engine on the fake device layer, driven by real pages over loopback:
// how many notes one page can send per second, what publishing stats to many pages costs the
// server's threads, and how long a page's "noteOn" takes to reach the output buffer.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "page_client.h"
#include "engine/server/server.h"
#include "platform/audio/fake_host.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using native_engine::server::testing::PageClient;
using native_engine::server::testing::type_of;
namespace platform = native_engine::platform;

constexpr const char* ORIGIN = "https://studio.harmalux.app";
constexpr std::uint32_t FRAMES = 256;
constexpr auto REAL_BLOCK = std::chrono::nanoseconds(1'000'000'000LL * FRAMES / 48000);

// Advances the fake device one block per period (none: as fast as it can), as a sound card would call
// back, at real-time priority where the system grants it, as a sound server's thread runs; and tells
// a waiting bench when an output block first carries sound.
class DeviceClock {
 public:
  DeviceClock(std::shared_ptr<platform::FakeAudioHost> fake, std::chrono::nanoseconds period)
      : fake_(std::move(fake)), thread_([this, period] { run(period); }) {}
  ~DeviceClock() {
    stop_ = true;
    thread_.join();
  }

  // Sound is looked for from now on; the instant of the block that carries it.
  void watch() {
    const std::scoped_lock lock(mutex_);
    watching_ = true;
    heard_.reset();
  }
  std::optional<Clock::time_point> wait_for_sound(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return heard_.has_value(); });
    return heard_;
  }
  bool realtime() const { return realtime_.load(); }
  // Waits until the output is silent again.
  bool wait_for_silence(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (silent_.load()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  void run(std::chrono::nanoseconds period) {
    const sched_param priority{50};
    realtime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
    auto next = Clock::now();
    while (!stop_) {
      next += period;
      if (period.count() > 0) std::this_thread::sleep_until(next);
      fake_->advance(1);
      const auto done = Clock::now();
      bool sound = false;
      for (const auto& stream : fake_->streams()) {
        if (stream.output) sound = std::ranges::any_of(stream.last_block, [](float v) { return v != 0.0f; });
      }
      silent_ = !sound;
      if (sound) {
        const std::scoped_lock lock(mutex_);
        if (watching_) {
          watching_ = false;
          heard_ = done;
          changed_.notify_all();
        }
      }
    }
  }

  std::shared_ptr<platform::FakeAudioHost> fake_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{true};
  std::atomic<bool> realtime_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool watching_ = false;
  std::optional<Clock::time_point> heard_;
  std::thread thread_;
};

struct Served {
  std::shared_ptr<platform::FakeAudioHost> fake = std::make_shared<platform::FakeAudioHost>();
  std::shared_ptr<native_engine::state::Shared> shared;
  std::unique_ptr<native_engine::server::Server> server;

  Served() {
    const auto home = std::filesystem::temp_directory_path() / "harmalux-server-bench";
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("HARMALUX_ENGINE_VIRTUAL_MIDI", "0", 1);
    fake->add_device({{"Speakers", "spk", true, false}, {2, 48000, std::nullopt}});
    fake->set_default_output("spk");
    native_engine::settings::EngineConfig config;
    config.frames = FRAMES;
    config.port = 0;
    config.origins = {"https://*.harmalux.app"};
    auto engine = native_engine::state::Engine::start(config, fake);
    shared = engine.shared;
    while (shared->output_info().sample_rate == 0) std::this_thread::sleep_for(1ms);
    server = std::move(*native_engine::server::Server::start(std::move(engine)));
  }

  std::unique_ptr<PageClient> page() {
    auto client = PageClient::connect(server->port(), ORIGIN);
    if (client) client->read();  // "hello"
    return client;
  }
};

// Time on a CPU so far of this process's threads with this name, from the scheduler's statistics.
std::chrono::nanoseconds cpu_of_threads(const std::string& name) {
  std::chrono::nanoseconds total{0};
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    long long on_cpu = 0;
    std::ifstream(task.path() / "schedstat") >> on_cpu;
    total += std::chrono::nanoseconds(on_cpu);
  }
  return total;
}

// One page sends pairs of "noteOn" and "noteOff" as fast as its socket takes them; a request with an
// answer at the end shows when the server has handled them all (a page's frames are handled in order).
// Notes the engine refuses as busy (its command ring full while the device thread was kept off the
// CPU) were read and dispatched all the same, and are counted apart.
void BM_NotesFromOnePage(benchmark::State& bench) {
  Served served;
  // A clock without pause, so that the audio thread drains the command ring ahead of the page.
  DeviceClock device(served.fake, 0ns);
  auto page = served.page();
  constexpr int pairs = 5000;
  std::vector<std::string> texts;
  for (int i = 0; i < pairs; ++i) {
    texts.push_back(R"({"type":"noteOn","pitch":)" + std::to_string(36 + i % 48) + R"(,"velocity":100})");
    texts.push_back(R"({"type":"noteOff","pitch":)" + std::to_string(36 + i % 48) + "}");
  }
  std::uint64_t refused = 0;
  for (auto _ : bench) {
    for (const auto& text : texts) page->send_text(text);
    page->send_text(R"({"type":"fetchTake","id":"end"})");
    while (true) {
      auto frame = page->read(10s);
      if (!frame) {
        bench.SkipWithError("the server stopped answering");
        return;
      }
      if (type_of(frame->data) != "error") continue;
      if (frame->data.find("No take end") != std::string::npos) break;
      ++refused;
    }
  }
  bench.counters["refused"] = static_cast<double>(refused);
  for (const auto& stream : served.fake->streams()) bench.counters["callbacks"] = static_cast<double>(stream.callbacks);
  bench.SetItemsProcessed(bench.iterations() * pairs * 2);
}
BENCHMARK(BM_NotesFromOnePage)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The server's I/O threads over ten seconds of stats to this many silent pages (they read nothing;
// ten seconds of stats fit in their sockets), with the device calling back in real time.
void BM_StatsToPages(benchmark::State& bench) {
  Served served;
  DeviceClock device(served.fake, REAL_BLOCK);
  std::vector<std::unique_ptr<PageClient>> pages;
  for (long i = 0; i < bench.range(0); ++i) pages.push_back(served.page());
  std::this_thread::sleep_for(500ms);
  double percent = 0;
  for (auto _ : bench) {
    const auto cpu_before = cpu_of_threads("engine-server");
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(10s);
    const auto cpu = cpu_of_threads("engine-server") - cpu_before;
    const auto wall = Clock::now() - wall_before;
    percent = 100.0 * static_cast<double>(cpu.count()) / static_cast<double>(wall.count());
  }
  bench.counters["core_percent"] = percent;
}
BENCHMARK(BM_StatsToPages)->Arg(0)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// From a page's "noteOn" leaving it to the end of the output callback whose block first carries the
// note, with the device calling back in real time (256 frames, 5.33 ms); ≤ 6.33 ms is the target.
// The page sends within a millisecond of the callback that found the output silent again, so the
// note waits nearly a whole block for the next one: close to the worst phase.
void BM_NoteOnToFirstSample(benchmark::State& bench) {
  Served served;
  DeviceClock device(served.fake, REAL_BLOCK);
  auto page = served.page();
  std::vector<double> took_ms;
  for (auto _ : bench) {
    if (!device.wait_for_silence(3s)) {
      bench.SkipWithError("the output stayed loud");
      return;
    }
    device.watch();
    const auto sent = Clock::now();
    page->send_text(R"({"type":"noteOn","pitch":60,"velocity":100})");
    const auto heard = device.wait_for_sound(2000ms);
    if (!heard) {
      bench.SkipWithError("the note was never heard");
      return;
    }
    const std::chrono::duration<double> took = *heard - sent;
    took_ms.push_back(took.count() * 1000.0);
    bench.SetIterationTime(took.count());
    page->send_text(R"({"type":"allNotesOff"})");
  }
  std::ranges::sort(took_ms);
  if (took_ms.empty()) return;
  bench.counters["median_ms"] = took_ms[took_ms.size() / 2];
  bench.counters["p90_ms"] = took_ms[took_ms.size() * 9 / 10];
  bench.counters["longest_ms"] = took_ms.back();
  bench.counters["realtime_clock"] = device.realtime() ? 1 : 0;
}
BENCHMARK(BM_NoteOnToFirstSample)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
