#pragma once
// A project in playable form. Built off the audio thread, where everything it will ever write is
// allocated; rendered on the audio thread block by block without touching the heap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/media/clip_audio.h"
#include "engine/effects/gain_range.h"
#include "engine/effects/insert.h"
#include "engine/media/media_library.h"
#include "engine/project/project_spec.h"
#include "engine/dsp/smoother.h"
#include "engine/plugins/native_plugin.h"
#include "engine/synth/gm_player.h"
#include "engine/synth/preset_synth.h"
#include "engine/synth/sound_font.h"

namespace native_engine::project {

// The most frames one render call handles: the size of every strip buffer.
inline constexpr std::size_t MAX_BLOCK_FRAMES = 4096;
// Automation is evaluated, and offline renders dispatch notes, once per step of this many frames.
inline constexpr std::size_t STEP_FRAMES = 128;

struct NoteEvent {
  double time = 0.0;  // seconds
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 0;  // 0 is a note-off
};

using NoteEvents = std::vector<NoteEvent>;

// Where live notes and monitored input go, by lane id.
struct Routing {
  std::optional<std::string> live_lane;
  std::optional<std::string> monitor_lane;
};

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
  // Velocity 0 releases the pitch.
  void note(std::uint8_t pitch, std::uint8_t velocity);
  // Adds left.size() frames of the instrument to left and right (equal lengths, zero on entry for a
  // plugin, which plays into them directly); scratch holds at least twice as many samples.
  void render_add(std::span<float> scratch, std::span<float> left, std::span<float> right);
};

struct ClipPlay {
  std::shared_ptr<const media::ClipAudio> audio;
  double start = 0;
  double offset = 0;
  double end = 0;  // start + the length, never before start
  float gain = 0;
};

struct AutomationPoint {
  double time = 0;
  float value = 0;
  bool step = false;  // holds its value until the next point
};

struct Automation {
  enum class Kind : std::uint8_t { Volume = 0, Pan = 1, Send = 2, InsertParam = 3, PluginParam = 4 };

  std::vector<AutomationPoint> points;  // sorted by time, never empty
  Kind kind = Kind::Volume;
  std::uint32_t plugin_param = 0;  // PluginParam
  std::size_t target = 0;  // the bus for Send, the lane's effect for InsertParam and PluginParam
  std::size_t param = 0;   // InsertParam: the row within the effect type's catalog
  float min = 0;
  float max = 0;  // never below min

  // The value at time t within [min, max]. Real-time safe.
  float value_at(double t) const;
};

// Every strip and player owns its buffers from construction, so that any player can be rendered.
struct Strip {
  std::vector<float> left = std::vector<float>(MAX_BLOCK_FRAMES);
  std::vector<float> right = std::vector<float>(MAX_BLOCK_FRAMES);
  std::vector<effects::Insert> effects;
  std::vector<effects::GainRange> ranges;

  // Range entries become gain ranges, every other insert an effect, disabled ones included.
  static Strip build(std::span<const effects::InsertSpec> inserts, std::uint32_t sample_rate);

  // The most strips process_steps takes.
  static constexpr std::size_t MAX_TOGETHER = 16;

  // Runs the effects, then the ranges, over frames [first, first + count) at project time start_time.
  void process_step(std::size_t first, std::size_t count, double start_time, double rate);
  // As process_step for each of up to MAX_TOGETHER strips, bit for bit, with effects of the same
  // kind side by side where they allow it.
  static void process_steps(std::span<Strip* const> strips, std::size_t first, std::size_t count, double start_time,
                            double rate);
};

struct LanePlay {
  Instrument instrument;
  std::string id;
  std::vector<ClipPlay> clips;
  NoteEvents events;  // sorted by note_events
  Strip strip;
  std::vector<float> base_sends;  // one per bus, never negative
  std::vector<dsp::Smoother> sends;  // one per base send
  std::vector<Automation> automation;
  std::size_t event_cursor = 0;
  float gain = 1.0f;
  float pan = 0.0f;
  bool mute = false;
  bool solo = false;
  dsp::Smoother gain_smoothing;
  dsp::Smoother pan_smoothing;
  bool mono_law = false;  // the pan law of the block being rendered: clips of mono sources only
};

struct BusPlay {
  Strip strip;
  float return_level = 1.0f;
  dsp::Smoother level;
};

class ProjectPlayer {
 public:
  std::optional<std::size_t> live_lane;
  std::optional<std::size_t> monitor_lane;
  // The build that made it, which position-addressed commands name.
  std::uint64_t build_id = 0;
  std::vector<LanePlay> lanes;
  std::vector<BusPlay> buses;
  Strip master;
  std::vector<float> instrument_buffer = std::vector<float>(2 * MAX_BLOCK_FRAMES);  // interleaved stereo
  std::size_t missing = 0;  // clips whose audio the media library lacked at build
  dsp::Smoother master_level;

  // Never fails: clips without audio, instruments and plugins that do not load are left out.
  // Off the audio thread only; plugins load here.
  static ProjectPlayer build(const ProjectSpec& spec, const media::MediaLibrary& media,
                             const synth::SharedSoundFont& soundfont, std::uint32_t sample_rate,
                             const Routing& routing);

  // Prepares every lane with an instrument to play from position (seconds, not negative), sounding
  // again the notes held there.
  void start(double position);

  // Adds min(out frames, 4096) frames of the project to out and returns that count; channels 0 counts
  // as 1. Real-time: no allocation, no lock.
  std::size_t render(std::span<float> out, std::uint16_t channels, std::uint32_t sample_rate, bool playing,
                     double position, float master_level, const LaneFeeds& feeds);

  // Swaps the lane's events for new ones at position and hands back the list to free off the audio
  // thread: the old one, or the new one untouched when lane is not a lane of the player.
  NoteEvents replace_notes(std::size_t lane, NoteEvents events, double position);

  // (key, control) of every loaded plugin: effects of lanes, buses and master by insert id, then
  // lane instruments as "instrument:{lane id}".
  std::vector<std::pair<std::string, std::shared_ptr<plugins::PluginControl>>> plugin_controls() const;

 private:
  // Clears the lane's strip, plays its notes up to the block's end, and adds its instrument unless
  // that is a preset synth, which play_synths adds.
  void play_instrument(LanePlay& lane, std::size_t frames, double rate, bool playing, double position);
  // Adds every lane's preset synth to its strip, those of one preset rendered together.
  void play_synths(std::size_t frames);
  // Adds the lane's feeds and clips; true when it pans by the mono law.
  bool play_inputs(LanePlay& lane, std::size_t frames, double rate, bool playing, double position,
                   const LaneFeeds& feeds, bool live, bool monitor);
  // The lane's automation at the step's time, then its gain over the step's frames [j, j + m).
  void automate(LanePlay& lane, bool audible, std::size_t j, std::size_t m, double tj);
  // Every lane's effects over the step, several lanes' side by side.
  void process_lane_strips(std::size_t j, std::size_t m, double tj, double rate);
  // The lane's pan over the step, then its frames into the master and its sends.
  void mix_lane(LanePlay& lane, std::size_t j, std::size_t m);
};

// The index of the first lane with exactly this id.
std::optional<std::size_t> lane_index(const ProjectSpec& spec, std::string_view id);

// A note-on and a note-off per note, sorted by time (total order), then note-offs before note-ons.
NoteEvents note_events(std::span<const NoteSpec> notes);

// The lane's automation entries that resolve, in order.
std::vector<Automation> automation_of(const LaneSpec& lane, const ProjectSpec& project);

Instrument instrument_of(const std::optional<InstrumentSpec>& instrument, const synth::SharedSoundFont& soundfont,
                         std::uint32_t sample_rate);

}  // namespace native_engine::project
