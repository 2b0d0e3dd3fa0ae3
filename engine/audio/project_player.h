#pragma once
// STAND-IN: the project player replaces this file's bodies (construction, rendering, note updates)
// and adds its own fields, keeping every member and signature declared here: the output callback and
// the command dispatch use exactly these. Rendering adds nothing yet.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/audio/insert.h"
#include "engine/plugins/native_plugin.h"
#include "engine/synth/gm_player.h"
#include "engine/synth/preset_synth.h"

namespace native_engine::project {

struct NoteEvent {
  double time = 0.0;  // seconds
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 0;  // 0 is a note-off
};

using NoteEvents = std::vector<NoteEvent>;

// Optional inputs to a lane besides its own instrument and clips: interleaved stereo, of which only
// the first min(length / 2, frames) frames are used.
struct LaneFeeds {
  std::optional<std::span<const float>> live;
  std::optional<std::span<const float>> monitor;
};

class Instrument {
 public:
  using Plugin = std::unique_ptr<plugins::NativePlugin>;

  std::variant<std::monostate, synth::Synth, synth::GmPlayer, Plugin> kind;

  bool is_none() const { return std::holds_alternative<std::monostate>(kind); }
  // The plugin when the instrument is one, else null.
  plugins::NativePlugin* plugin() const;
  // Silences the instrument at once.
  void all_notes_off();
};

struct Strip {
  std::vector<effects::Insert> effects;
};

struct LanePlay {
  Instrument instrument;
  std::string id;
  NoteEvents events;
  Strip strip;
  std::vector<float> base_sends;  // one per bus, never negative
  std::size_t event_cursor = 0;
  float gain = 1.0f;
  float pan = 0.0f;
  bool mute = false;
  bool solo = false;
};

struct BusPlay {
  Strip strip;
  float return_level = 1.0f;
};

class ProjectPlayer {
 public:
  std::optional<std::size_t> live_lane;
  std::optional<std::size_t> monitor_lane;
  std::vector<LanePlay> lanes;
  std::vector<BusPlay> buses;
  Strip master;

  // Prepares every lane with an instrument to play from position (seconds, not negative).
  void start(double position);

  // Adds min(out frames, 4096) frames of the project to out and returns that count; channels 0 counts
  // as 1. Real-time: no allocation, no lock.
  std::size_t render(std::span<float> out, std::uint16_t channels, std::uint32_t sample_rate, bool playing,
                     double position, float master_level, const LaneFeeds& feeds);

  // Swaps the lane's events for new ones at position and hands back the old list; none (and the new
  // list dropped) when lane is not a lane of the player.
  std::optional<NoteEvents> replace_notes(std::size_t lane, NoteEvents events, double position);
};

}  // namespace native_engine::project
