// The time from a MIDI note-on arriving at the hub to its first sample in the output buffer:
//   midi_latency [TRIALS]
// Needs a running JACK server (JACK_DEFAULT_SERVER). A JACK client plays notes into the hub at random
// moments while this program renders 256-frame blocks at 48 kHz on the device's schedule through the
// engine's output callback. Target: at most one block plus 1 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "base/spsc_ring.h"
#include "engine/audio/audio_state.h"
#include "engine/audio/output_callback.h"
#include "engine/midi/midi_hub.h"

namespace {

namespace audio = native_engine::audio;
namespace midi = native_engine::midi;
using Clock = harmalux::MonoClock;

constexpr std::uint32_t RATE = 48000;
// One block lasts 256 / 48000 s, about 5.33 ms, which puts the target at 6.33 ms.
constexpr std::size_t FRAMES = 256;

}  // namespace

// Two threads share the work: the player sends notes through the virtual source, while this one
// stands in for the sound device, rendering a block per period and matching each note-on seen by
// the monitor queues with the first block that sounds.
int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : 100;
  auto commands = harmalux::make_spsc_ring<native_engine::synth::Command>(audio::COMMAND_SLOTS);
  auto telemetry = harmalux::make_spsc_ring<audio::Telemetry>(audio::TELEMETRY_SLOTS);
  auto updates = harmalux::make_spsc_ring<native_engine::project::ProjectUpdate>(audio::UPDATE_SLOTS);
  auto retired = harmalux::make_spsc_ring<native_engine::project::Retired>(audio::RETIRED_SLOTS);
  audio::LockedAudioState locked(commands.consumer, telemetry.producer, updates.consumer, retired.producer);

  // The hub adds and removes its input queues through these callbacks. They change the same state
  // that render is given, hence the lock on its mutex.
  midi::HubLinks links{
      .add_audio_queue =
          [&](midi::MidiInputQueue queue) {
            std::scoped_lock hold(locked.mutex);
            locked.state.midi_inputs.push_back(std::move(queue));
          },
      .remove_audio_queues =
          [&](const std::string& name) {
            std::scoped_lock hold(locked.mutex);
            std::erase_if(locked.state.midi_inputs, [&](const auto& q) { return q.name == name; });
          },
      .monitors = std::make_shared<midi::MonitorQueues>(),
      .names = std::make_shared<midi::InputNames>(),
      .access = std::make_shared<midi::MidiAccess>(),
      .raise_revision = [] {},
  };
  auto ports = midi::system_ports();
  if (!ports) {
    std::fprintf(stderr, "no MIDI: %s\n", ports.error().c_str());
    return 1;
  }
  auto source = native_engine::platform::MidiVirtualSource::create("bench-device", "Bench Keys");
  if (!source) {
    std::fprintf(stderr, "no source: %s\n", source.error().c_str());
    return 1;
  }
  midi::MidiHub hub(std::move(*ports), links);
  // The source has to exist before this pass so that the hub can find it. An input queue must have
  // been added by the time it returns, or there is nothing to measure.
  hub.pass();
  if (locked.state.midi_inputs.empty()) return 1;

  std::atomic<bool> done{false};
  std::thread player([&] {
    // The fixed seed repeats the same gaps on every run. Each wait is 40 to 60 ms, and that 20 ms
    // spread covers more than three blocks, so notes land at varying points within a block.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitter(0, 20000);
    for (int i = 0; i < trials && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(40000 + jitter(random)));
      const std::uint8_t on[3] = {0x90, 60, 100}, off[3] = {0x80, 60, 0};
      (void)(*source)->send(on);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)(*source)->send(off);
      // The next onset is recognised only after a silent block, so the sound needs time to fade
      // before another note is sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the release dies away
    }
    done = true;
  });

  std::vector<float> buffer(2 * FRAMES);
  std::vector<double> latencies;
  // A plain pair rather than an optional: GCC 12 warns falsely about the optional's value here.
  bool pending = false;
  Clock::time_point arrived{};
  bool silent = true;
  // Whole nanoseconds: 5333333, with the fraction dropped.
  const auto block = std::chrono::nanoseconds(1'000'000'000LL * FRAMES / RATE);
  auto deadline = Clock::now();
  while (!done) {
    // The deadline advances from the previous deadline, not from the time of waking, so one late
    // wake-up does not shift all later blocks.
    deadline += block;
    std::this_thread::sleep_until(deadline);
    const auto now = Clock::now();
    audio::render(locked, buffer, {now, now}, 2, RATE);
    const auto rendered = Clock::now();
    {
      // Drained after rendering, with the arrival time taken from the event itself. A note that
      // came too late for this block stays pending and is matched with a later one.
      std::scoped_lock hold(links.monitors->mutex);
      for (auto& queue : links.monitors->queues) {
        while (auto event = queue.events.try_pop()) {
          if ((event->bytes[0] & 0xF0) == 0x90) {
            arrived = event->at;
            pending = true;
          }
        }
      }
    }
    float loudest = 0.0f;
    for (float s : buffer) loudest = std::max(loudest, std::abs(s));
    // An onset needs a waiting note, a quiet previous block and sound in this one. Clearing
    // pending makes each note-on count at most once, even if a faint start below 1e-5 leaves the
    // block classed as silent.
    if (pending && silent && loudest > 1e-6f) {
      // Measured to the moment the block is rendered, so the device's own playback delay is not
      // included.
      latencies.push_back(std::chrono::duration<double, std::milli>(rendered - arrived).count());
      pending = false;
    }
    // Updated after the test above, which therefore sees the state of the block before.
    silent = loudest < 1e-5f;
  }
  // The player sets done as its last step, so the join does not wait for more notes.
  player.join();
  if (latencies.empty()) {
    std::fprintf(stderr, "no note was heard\n");
    return 1;
  }
  // The median and percentile are picked by index from the sorted list. With 100 notes they are
  // entries 50 and 99, so p99 then equals the maximum.
  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (double l : latencies) sum += l;
  const double block_ms = 1000.0 * FRAMES / RATE;
  std::printf("midi note-on to first sample: %zu notes, mean %.2f ms, median %.2f ms, p99 %.2f ms, max %.2f ms "
              "(one block is %.2f ms; target %.2f ms)\n",
              latencies.size(), sum / static_cast<double>(latencies.size()), latencies[latencies.size() / 2],
              latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)], latencies.back(), block_ms,
              block_ms + 1.0);
  return 0;
}
