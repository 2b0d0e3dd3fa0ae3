// Turning a project description into a player: the only place the player allocates, loads plugins,
// makes synthesizers and looks up clip audio.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/numeric.h"
#include "engine/dsp/finite_level.h"
#include "engine/project/project_player.h"
#include "engine/synth/presets.h"

namespace native_engine::project {
namespace {

constexpr float LANE_GAIN_SECONDS = 0.005f;
constexpr float GLIDE_SECONDS = 0.01f;

// The factor that decays to 1/e over the given time when applied once per sample: 0.01 s at 48000
// Hz gives exp(-1/480), about 0.9979.
float coefficient(float seconds, std::uint32_t sample_rate) {
  return std::exp(-1.0f / (seconds * static_cast<float>(sample_rate)));
}

// Current value and target start equal, so nothing moves until a new target is set.
dsp::Smoother glide(float value, float seconds, std::uint32_t sample_rate) {
  return {value, value, coefficient(seconds, sample_rate)};
}

// Clips whose audio is not in the library are left out and counted. missing is added to, not
// reset, so build can pass one counter through all lanes.
std::vector<ClipPlay> clips_of(const LaneSpec& lane, const media::MediaLibrary& media, std::size_t& missing) {
  std::vector<ClipPlay> clips;
  for (const ClipSpec& clip : lane.clips) {
    auto audio = media.get(clip.key);
    if (!audio) {
      ++missing;
      continue;
    }
    // fmax turns a negative or NaN length into 0, so start 4 with length -2 ends at 4 and the clip
    // does not sound. A gain that is not finite becomes 0, which play_inputs skips.
    clips.push_back({std::move(audio), clip.start, clip.offset, clip.start + std::fmax(clip.length, 0.0),
                     dsp::finite_or_zero(clip.gain)});
  }
  return clips;
}

// One level per bus, in the project's bus order, so that index i here belongs to player.buses[i].
// A bus the lane does not mention gets 0, and so does a negative level.
std::vector<float> base_sends_of(const LaneSpec& lane, const ProjectSpec& project) {
  std::vector<float> sends;
  sends.reserve(project.buses.size());
  for (const BusSpec& bus : project.buses) {
    const auto found = lane.sends.find(bus.id);
    sends.push_back(found == lane.sends.end() ? 0.0f : std::fmax(dsp::finite_or_zero(found->second), 0.0f));
  }
  return sends;
}

// "p12" names plugin parameter 12; a "+" after the "p" is accepted, as number parsers do.
std::optional<std::uint32_t> plugin_param_id(std::string_view param) {
  if (!param.starts_with('p')) return std::nullopt;
  param.remove_prefix(1);
  if (param.starts_with('+')) param.remove_prefix(1);
  if (param.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (const char c : param) {
    // One sign at most was removed above, so "p+12" gives 12 while "p++12" and "p-1" give none.
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is:
    // "p4294967295" is accepted, "p4294967296" is not.
    if (id > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(id);
}

// Kind and target of an automation entry, or none when it does not resolve.
std::optional<Automation> resolve(const AutomationSpec& spec, const LaneSpec& lane, const ProjectSpec& project) {
  Automation automation;
  if (spec.target == "volume") {
    automation.kind = Automation::Kind::Volume;
  } else if (spec.target == "pan") {
    automation.kind = Automation::Kind::Pan;
  } else if (spec.target == "send") {
    if (!spec.bus_id) return std::nullopt;
    const auto bus = std::ranges::find(project.buses, *spec.bus_id, &BusSpec::id);
    if (bus == project.buses.end()) return std::nullopt;
    automation.kind = Automation::Kind::Send;
    // The bus's position, which is also its index in the lane's sends, since base_sends_of follows
    // the same order.
    automation.target = static_cast<std::size_t>(bus - project.buses.begin());
  } else if (spec.target == "insertParam") {
    if (!spec.insert_id || !spec.param) return std::nullopt;
    std::size_t effect = 0;
    const effects::InsertSpec* insert = nullptr;
    for (const effects::InsertSpec& candidate : lane.inserts) {
      // Strip::build puts gain ranges in a list of their own, so they must not be counted here:
      // with a range, then two effects, the second effect has target 1, not 2. If the two loops
      // stop agreeing, automation moves the wrong effect.
      if (effects::GainRange::is_range(candidate.type)) continue;
      if (candidate.id == *spec.insert_id) {
        insert = &candidate;
        break;
      }
      ++effect;
    }
    if (insert == nullptr) return std::nullopt;
    automation.target = effect;
    if (insert->type == "native") {
      const auto id = plugin_param_id(*spec.param);
      if (!id) return std::nullopt;
      automation.kind = Automation::Kind::PluginParam;
      automation.plugin_param = *id;
    } else {
      const auto row = effects::param_index(insert->type, *spec.param);
      if (!row) return std::nullopt;
      automation.kind = Automation::Kind::InsertParam;
      automation.param = *row;
    }
  } else {
    return std::nullopt;
  }
  return automation;
}

}  // namespace

// With duplicate ids the first lane wins. The index also fits ProjectPlayer::lanes, which build
// fills in the same order without skipping any.
std::optional<std::size_t> lane_index(const ProjectSpec& spec, std::string_view id) {
  const auto found = std::ranges::find(spec.lanes, id, &LaneSpec::id);
  if (found == spec.lanes.end()) return std::nullopt;
  return static_cast<std::size_t>(found - spec.lanes.begin());
}

// Turns each note into an on and an off event and sorts them by time, as events_before and the
// dispatch in play_instrument require.
NoteEvents note_events(std::span<const NoteSpec> notes) {
  NoteEvents events;
  events.reserve(notes.size() * 2);
  for (const NoteSpec& note : notes) {
    // Velocity 0 marks an off event, so a note stored with velocity 0 is raised to 1 to remain a
    // note-on.
    events.push_back({note.on, note.pitch, std::max<std::uint8_t>(note.velocity, 1)});
    events.push_back({note.off, note.pitch, 0});
  }
  std::ranges::stable_sort(events, [](const NoteEvent& a, const NoteEvent& b) {
    const auto order = harmalux::total_order(a.time, b.time);
    // At equal times offs come before ons. When one note ends at 2.0 and the next on the same
    // pitch starts at 2.0, the old one is released first; the other way round, the off would cut
    // the new note.
    return order < 0 || (order == 0 && a.velocity < b.velocity);
  });
  return events;
}

// Entries without points are dropped, which value_at relies on when it reads the first and last
// point, and so are entries that do not resolve. The rest keep their order, which decides in
// automate which of two entries for one target wins.
std::vector<Automation> automation_of(const LaneSpec& lane, const ProjectSpec& project) {
  std::vector<Automation> result;
  for (const AutomationSpec& spec : lane.automation) {
    if (spec.points.empty()) continue;
    auto automation = resolve(spec, lane, project);
    if (!automation) continue;
    for (const PointSpec& point : spec.points) {
      // Only the exact word "step" holds the value until the next point; any other curve is
      // interpolated linearly.
      automation->points.push_back({point.time, dsp::finite_or_largest(point.value), point.curve == "step"});
    }
    // value_at searches by time, so the points must be sorted; points at the same time keep the
    // order they were given in.
    std::ranges::stable_sort(automation->points, harmalux::TotalOrderLess{}, &AutomationPoint::time);
    // Swapped bounds are put in order, so min 1 and max 0 give the range 0 to 1.
    automation->min = std::fmin(dsp::finite_or_zero(spec.min), dsp::finite_or_zero(spec.max));
    automation->max = std::fmax(dsp::finite_or_zero(spec.min), dsp::finite_or_zero(spec.max));
    result.push_back(std::move(*automation));
  }
  return result;
}

// When the soundfont is absent, or the player or plugin cannot be made, the result stays as
// default-constructed and the build goes on; the plugin case is logged.
Instrument instrument_of(const std::optional<InstrumentSpec>& instrument, const synth::SharedSoundFont& soundfont,
                         std::uint32_t sample_rate) {
  Instrument result;
  if (!instrument) return result;
  std::visit(
      [&](const auto& spec) {
        using Spec = std::decay_t<decltype(spec)>;
        if constexpr (std::is_same_v<Spec, InstrumentSpec::Synth>) {
          auto& synth = result.kind.emplace<synth::Synth>(static_cast<float>(sample_rate));
          // An unknown preset name falls back to preset 0.
          synth.apply(synth::Command{synth::Command::SetPreset{synth::presets::preset_index(spec.preset).value_or(0)}});
          synth.apply(synth::Command{synth::Command::SetVolume{1.0f}});
        } else if constexpr (std::is_same_v<Spec, InstrumentSpec::Gm>) {
          if (!soundfont) return;
          auto player = synth::GmPlayer::create(soundfont, sample_rate);
          if (!player) return;
          auto& gm = result.kind.emplace<synth::GmPlayer>(std::move(*player));
          gm.synthesizer->note_off_all(true);
          gm.held = {};
          // Bank 128 is the SoundFont convention for drum kits, and channel 9, counted from 0, is
          // General MIDI's drum channel.
          gm.channel = spec.bank == 128 ? 9 : 0;
          // 0xC0 is MIDI's program change. Programs above 127 do not fit its 7-bit data byte and
          // become 127. The channel has to be chosen first, as the program is set for that
          // channel.
          gm.synthesizer->process_midi_message(static_cast<int>(gm.channel), 0xC0, std::min<int>(spec.program, 127), 0);
        } else {
          effects::InsertSpec insert;
          insert.type = "native";
          insert.enabled = true;
          insert.plugin_id = spec.plugin_id;
          insert.plugin_state = spec.plugin_state;
          auto plugin = effects::load_native(insert, sample_rate);
          if (!plugin) {
            harmalux::log::failure("plugins", "{}", plugin.error());
            return;
          }
          result.kind.emplace<Instrument::Plugin>(std::move(*plugin));
        }
      },
      instrument->kind);
  return result;
}

// Splits the inserts into effects and gain ranges, each in list order. The ranges are applied
// after all effects, wherever they stood in the list. A range that from_spec rejects is dropped,
// but every other insert adds one effect, which the indices from resolve depend on.
Strip Strip::build(std::span<const effects::InsertSpec> inserts, std::uint32_t sample_rate) {
  Strip strip;
  for (const effects::InsertSpec& spec : inserts) {
    if (effects::GainRange::is_range(spec.type)) {
      if (auto range = effects::GainRange::from_spec(spec)) strip.ranges.push_back(*range);
    } else {
      strip.effects.push_back(effects::Insert::build(spec, sample_rate));
    }
  }
  return strip;
}

// Builds the lanes, then the buses and the master. Lanes and buses keep the project's order,
// because sends, automation targets and the routed lanes refer to them by index.
ProjectPlayer ProjectPlayer::build(const ProjectSpec& spec, const media::MediaLibrary& media,
                                   const synth::SharedSoundFont& soundfont, std::uint32_t sample_rate,
                                   const Routing& routing) {
  ProjectPlayer player;
  player.lanes.reserve(spec.lanes.size());
  for (const LaneSpec& lane_spec : spec.lanes) {
    LanePlay lane;
    lane.id = lane_spec.id;
    lane.clips = clips_of(lane_spec, media, player.missing);
    lane.events = note_events(lane_spec.notes);
    lane.strip = Strip::build(lane_spec.inserts, sample_rate);
    lane.automation = automation_of(lane_spec, spec);
    // Needs both the strip and the automation built. Each automated parameter of a loaded plugin
    // is announced to its control here, before the audio thread starts to set it in automate.
    for (const Automation& automation : lane.automation) {
      if (automation.kind != Automation::Kind::PluginParam || automation.target >= lane.strip.effects.size()) continue;
      const auto* native = std::get_if<effects::kinds::Native>(&lane.strip.effects[automation.target].kind);
      if (native != nullptr && native->plugin) native->plugin->control()->prepare_automation(automation.plugin_param);
    }
    lane.base_sends = base_sends_of(lane_spec, spec);
    // Sends start at their base level, without a ramp up from 0.
    for (const float send : lane.base_sends) lane.sends.push_back(glide(send, GLIDE_SECONDS, sample_rate));
    lane.instrument = instrument_of(lane_spec.instrument, soundfont, sample_rate);
    // A mix may have stored a level that is no number: it counts as 0, like one in a project file.
    lane.gain = dsp::finite_or_zero(lane_spec.gain);
    // Kept as given; automate clamps it whenever it sets the pan target.
    lane.pan = lane_spec.pan;
    lane.mute = lane_spec.mute;
    lane.solo = lane_spec.solo;
    // A new player fades every lane in from silence.
    lane.gain_smoothing = {0.0f, 0.0f, coefficient(LANE_GAIN_SECONDS, sample_rate)};
    lane.pan_smoothing = glide(std::clamp(lane_spec.pan, -1.0f, 1.0f), GLIDE_SECONDS, sample_rate);
    player.lanes.push_back(std::move(lane));
  }
  player.buses.reserve(spec.buses.size());
  for (const BusSpec& bus : spec.buses) {
    const float return_level = dsp::finite_or_zero(bus.return_level);
    player.buses.push_back({Strip::build(bus.inserts, sample_rate), return_level,
                            glide(return_level, GLIDE_SECONDS, sample_rate)});
  }
  player.master = Strip::build(spec.master_inserts, sample_rate);
  // The starting level is 1; render sets the target to its level argument in each step, so another
  // level is reached by a glide.
  player.master_level = glide(1.0f, GLIDE_SECONDS, sample_rate);
  // An id that matches no lane leaves the index empty, and then no lane receives that feed.
  if (routing.live_lane) player.live_lane = lane_index(spec, *routing.live_lane);
  if (routing.monitor_lane) player.monitor_lane = lane_index(spec, *routing.monitor_lane);
  return player;
}

// Insert plugins are listed under their insert id, lane by lane, then bus by bus, then the master.
// Instrument plugins follow under "instrument:" and the lane id. The shared pointers keep a
// control alive even after the player is gone.
std::vector<std::pair<std::string, std::shared_ptr<plugins::PluginControl>>> ProjectPlayer::plugin_controls() const {
  std::vector<std::pair<std::string, std::shared_ptr<plugins::PluginControl>>> controls;
  const auto add_effects = [&controls](const Strip& strip) {
    for (const effects::Insert& effect : strip.effects) {
      const auto* native = std::get_if<effects::kinds::Native>(&effect.kind);
      if (native != nullptr && native->plugin) controls.emplace_back(effect.id, native->plugin->control());
    }
  };
  for (const LanePlay& lane : lanes) add_effects(lane.strip);
  for (const BusPlay& bus : buses) add_effects(bus.strip);
  add_effects(master);
  for (const LanePlay& lane : lanes) {
    if (auto* plugin = lane.instrument.plugin()) controls.emplace_back(fmt::format("instrument:{}", lane.id), plugin->control());
  }
  return controls;
}

}  // namespace native_engine::project
