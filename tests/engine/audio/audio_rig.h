#pragma once
// An audio state with its four rings, a plugin that counts what it is asked, and players of plain
// lanes, for tests that drive the output callback block by block with their own clock.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "general_midi_bank.h"
#include "base/spsc_ring.h"
#include "engine/audio/audio_state.h"
#include "engine/audio/output_callback.h"
#include "engine/plugins/native_plugin.h"

namespace native_engine::audio::testing {

using namespace std::chrono_literals;

class CountingPlugin : public plugins::NativePlugin {
 public:
  struct Counts {
    int note_ons = 0;
    int note_offs = 0;
    int all_notes_off = 0;
    std::uint8_t last_key = 0;
    std::uint8_t last_velocity = 0;
  };

  explicit CountingPlugin(Counts& counts) : counts_(counts) {}
  const plugins::PluginInfo& info() const override { return info_; }
  void process(std::span<float>, std::span<float>) override {}
  void note(std::uint8_t key, std::uint8_t velocity) override {
    ++(velocity > 0 ? counts_.note_ons : counts_.note_offs);
    counts_.last_key = key;
    counts_.last_velocity = velocity;
  }
  void all_notes_off() override { ++counts_.all_notes_off; }
  std::shared_ptr<plugins::PluginControl> control() override { return nullptr; }

 private:
  Counts& counts_;
  plugins::PluginInfo info_;
};

// A player of `lanes` lanes without instruments, each with one base send per bus.
inline std::unique_ptr<project::ProjectPlayer> plain_player(std::size_t lanes, std::size_t buses = 0) {
  auto player = std::make_unique<project::ProjectPlayer>();
  player->lanes.resize(lanes);
  for (auto& lane : player->lanes) lane.base_sends.assign(buses, 0.5f);
  player->buses.resize(buses);
  return player;
}

inline void give_plugin(project::ProjectPlayer& player, std::size_t lane, CountingPlugin::Counts& counts) {
  player.lanes[lane].instrument.kind = std::make_unique<CountingPlugin>(counts);
}

struct Rig {
  static constexpr std::uint32_t RATE = 48000;

  harmalux::RingEnds<synth::Command> commands = harmalux::make_spsc_ring<synth::Command>(COMMAND_SLOTS);
  harmalux::RingEnds<Telemetry> telemetry = harmalux::make_spsc_ring<Telemetry>(TELEMETRY_SLOTS);
  harmalux::RingEnds<project::ProjectUpdate> updates = harmalux::make_spsc_ring<project::ProjectUpdate>(UPDATE_SLOTS);
  harmalux::RingEnds<project::Retired> retired = harmalux::make_spsc_ring<project::Retired>(RETIRED_SLOTS);
  std::shared_ptr<LockedAudioState> audio = std::make_shared<LockedAudioState>(
      commands.consumer, telemetry.producer, updates.consumer, retired.producer);
  harmalux::Instant now = harmalux::MonoClock::now();
  std::vector<float> buffer;

  AudioState& state() { return audio->state; }

  template <typename Kind>
  void push(Kind kind) {
    ASSERT_TRUE(commands.producer.push(synth::Command{kind}));
  }
  void install(std::unique_ptr<project::ProjectPlayer> player) {
    ASSERT_TRUE(updates.producer.push(project::ProjectUpdate{project::ProjectUpdate::Player{std::move(player)}}));
  }
  void clear() { ASSERT_TRUE(updates.producer.push(project::ProjectUpdate{project::ProjectUpdate::Clear{}})); }

  // Renders one block at `now`, then moves the clock on by `gap` (one block time by default).
  std::vector<float>& block(std::size_t frames = 256, std::uint16_t channels = 2,
                            std::optional<harmalux::MonoClock::duration> gap = std::nullopt,
                            harmalux::MonoClock::duration output_latency = 0ms) {
    buffer.assign(frames * channels, 1.0f);
    {
      // Marks the thread so the callback leaves the test thread's floating-point mode alone.
      harmalux::testing::AudioThreadScope scope;
      render_at(*audio, buffer, {now, now + output_latency}, channels, RATE, now);
    }
    now += gap.value_or(std::chrono::duration_cast<harmalux::MonoClock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / RATE)));
    return buffer;
  }

  std::vector<Telemetry> drain_telemetry() {
    std::vector<Telemetry> out;
    while (auto t = telemetry.consumer.try_pop()) out.push_back(*t);
    return out;
  }
  std::optional<Telemetry::Block> last_block_report() {
    std::optional<Telemetry::Block> last;
    for (const auto& t : drain_telemetry()) {
      if (auto* b = std::get_if<Telemetry::Block>(&t.kind)) last = *b;
    }
    return last;
  }
};

inline float peak(const std::vector<float>& samples) {
  float p = 0.0f;
  for (float s : samples) p = std::fmax(p, std::fabs(s));
  return p;
}

// (channel, key) of every voice of the General MIDI player that still plays: not yet released.
using PlayingNotes = std::vector<std::pair<int, int>>;
inline PlayingNotes playing_notes(const synth::GmPlayer& gm) {
  PlayingNotes notes;
  for (const auto& voice : gm.synthesizer->voices().get_active_voices()) {
    if (voice.state() == timbrel::Voice::State::Playing) notes.emplace_back(voice.channel(), voice.key());
  }
  std::ranges::sort(notes);
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  return notes;
}

inline int gm_program(const synth::GmPlayer& gm, std::uint32_t channel) {
  return gm.synthesizer->channels()[channel].patch_number();
}

}  // namespace native_engine::audio::testing
