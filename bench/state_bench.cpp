// The road of a page's project edits to the audio thread on a started engine (clocked fake device,
// so the output callback runs the moment the benchmark advances it): a "setProject" of the
// reference project, rebuilt and installed, and a notes-only edit of a lane of 10 000 notes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "reference_project.h"
#include "engine/state/engine.h"
#include "engine/state/retired.h"
#include "tests/engine/state/shared_probe.h"
#include "platform/audio/fake_host.h"

namespace {

using native_engine::protocol::ClientMessage;
namespace state = native_engine::state;
namespace project = native_engine::project;

// A started engine on a fake output device. The order of the members matters: fake is initialised
// first because the engine's initialiser passes it to start().
struct Started {
  std::shared_ptr<native_engine::platform::FakeAudioHost> fake = std::make_shared<native_engine::platform::FakeAudioHost>();
  state::Engine engine;

  // Returns only once the engine reports a sample rate, so the benchmarks begin with an open
  // output. The poll has no time limit.
  Started() : engine(start(fake)) {
    while (engine.shared->output_info().sample_rate == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  static state::Engine start(const std::shared_ptr<native_engine::platform::FakeAudioHost>& fake) {
    // The device must exist and be the default before the engine starts. At 48000 Hz, the 256
    // frames configured below last about 5.33 ms.
    fake->add_device({{"Speakers", "spk", true, false}, {2, 48000, std::nullopt}});
    fake->set_default_output("spk");
    native_engine::settings::EngineConfig config;
    config.frames = 256;
    return state::Engine::start(config, fake);
  }

  bool installed() { return state::testing::SharedProbe{*engine.shared}.player_lanes().has_value(); }
  // Runs each task straight away on the calling thread, so the freeing is finished when this
  // returns and stays within the caller's paused stretch.
  void free_retired() {
    state::free_retired(engine.retired, [](std::function<void()> task) { task(); });
  }
};

void BM_SetProjectToInstalledPlayer(benchmark::State& bench) {
  Started started;
  state::Shared& shared = *started.engine.shared;
  reference::add_clips(state::testing::SharedProbe{shared}.media());
  const project::ProjectSpec spec = reference::project();
  for (auto _ : bench) {
    // Off the clock, the previous project is cleared, the device is advanced and what was retired
    // is freed, so each pass installs into an engine without a project. The message is also built
    // here, which keeps copying the spec out of the figure.
    bench.PauseTiming();
    (void)shared.handle({ClientMessage::ClearProject{}});
    started.fake->advance(1);
    started.free_retired();
    ClientMessage message{ClientMessage::SetProject{spec}};
    bench.ResumeTiming();

    // A true result from handle means that the player must be rebuilt. The rebuild is called on
    // this thread, so its whole cost is timed together with the callback that follows.
    if (*shared.handle(std::move(message))) shared.rebuild_project();
    started.fake->advance(1);

    bench.PauseTiming();
    if (!started.installed()) bench.SkipWithError("the player was not installed");
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_SetProjectToInstalledPlayer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_NotesOnlyEditOfTenThousandNotes(benchmark::State& bench) {
  Started started;
  state::Shared& shared = *started.engine.shared;
  project::ProjectSpec spec;
  spec.lanes.resize(2);
  spec.lanes[0].id = "drums";
  spec.lanes[1].id = "keys";
  spec.lanes[1].instrument = project::InstrumentSpec{project::InstrumentSpec::Synth{"keys"}};
  spec.lanes[1].gain = 1.0f;
  // Notes start every 0.05 s and last 0.04 s, so they never overlap; the last starts at 499.95 s.
  // Pitches cycle from 36 to 83.
  for (int i = 0; i < 10000; ++i) {
    const double on = i * 0.05;
    spec.lanes[1].notes.push_back({on, on + 0.04, static_cast<std::uint8_t>(36 + i % 48), 100});
  }
  // The first project needs the full rebuild, done before the loop so that the timed edits meet a
  // player that already has these lanes.
  if (*shared.handle({ClientMessage::SetProject{spec}})) shared.rebuild_project();
  started.fake->advance(1);
  std::uint64_t edit = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    started.free_retired();
    // Flipping the lowest bit swaps 36 with 37, 38 with 39 and so on, so every message differs
    // from the last by one note and pitches stay within 36 to 83. The index starts at 1 and wraps
    // to 0 on the 10000th edit.
    spec.lanes[1].notes[++edit % 10000].pitch ^= 1;
    ClientMessage message{ClientMessage::SetProject{spec}};
    // Counted after the freeing above, as the baseline for the check below: exactly one more
    // retired item shows that the callback took the new notes.
    const std::size_t before = started.engine.retired.size();
    bench.ResumeTiming();

    if (*shared.handle(std::move(message))) bench.SkipWithError("the edit asked for a rebuild");
    started.fake->advance(1);

    bench.PauseTiming();
    if (started.engine.retired.size() != before + 1) bench.SkipWithError("the notes did not arrive");
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_NotesOnlyEditOfTenThousandNotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
