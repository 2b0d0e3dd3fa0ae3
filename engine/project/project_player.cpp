// Rendering a built player on the audio thread: no allocation, no lock, no log.
#include "engine/project/project_player.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/strip_ranges.h"
#include "engine/project/held_notes.h"

namespace native_engine::project {
namespace {

constexpr float HALF_PI = std::numbers::pi_v<float> / 2;
constexpr float QUARTER_PI = std::numbers::pi_v<float> / 4;

// A feed shorter than the block leaves the remaining frames as they are, and a longer one is cut.
// right must be as long as left.
void add_feed(std::span<const float> feed, std::span<float> left, std::span<float> right) {
  const std::size_t frames = std::min(feed.size() / 2, left.size());
  for (std::size_t k = 0; k < frames; ++k) {
    left[k] += feed[2 * k];
    right[k] += feed[2 * k + 1];
  }
}

// The first k in [from, to) where pred(k) fails, for a pred that holds up to some k and fails from
// there on.
template <class Pred>
std::size_t first_failing(std::size_t from, std::size_t to, Pred&& pred) {
  // Throughout, pred holds for all before from and fails at to and after it. If it fails nowhere
  // in the range, the result is the original to.
  while (from < to) {
    const std::size_t mid = from + (to - from) / 2;
    if (pred(mid)) {
      from = mid + 1;
    } else {
      to = mid;
    }
  }
  return from;
}

// Linear interpolation between source frames at the clip's own rate; silence before the source's
// start and once the frame after the read position is past its end.
void add_clip(const ClipPlay& clip, std::span<float> left, std::span<float> right, double position, double rate) {
  const media::ClipAudio& audio = *clip.audio;
  const double clip_rate = audio.sample_rate;
  const double last = static_cast<double>(audio.frames);
  std::visit(
      [&](const auto& samples) {
        using Sample = typename std::decay_t<decltype(samples)>::value_type;
        // 16-bit samples are scaled to -1..1, so 16384 becomes 0.5; other sample types are taken
        // as they are.
        constexpr float scale = std::is_same_v<Sample, std::int16_t> ? 1.0f / 32768.0f : 1.0f;
        // The frames really present in the vector, tested along with audio.frames so that the
        // reads below stay inside it.
        const double stored = static_cast<double>(samples.size() / 2);
        const auto time = [&](std::size_t k) { return position + static_cast<double>(k) / rate; };
        // Position in source frames: with start 2, offset 0.5 and a 44100 Hz source, time 2.25
        // reads frame 44100 * 0.75 = 33075.
        const auto source = [&](double t) { return clip_rate * (t - clip.start + clip.offset); };
        // The frame's time and its source position never fall as k grows (a NaN fails every
        // test), so the frames that sound are one run: from the first at or after the clip's start
        // and source start, up to the first past its end or the source's.
        const std::size_t first = first_failing(0, left.size(), [&](std::size_t k) {
          const double t = time(k);
          return !(clip.start <= t && source(t) >= 0.0);
        });
        // Frame h + 1 must exist for the interpolation: with 100 stored frames, h goes up to 98
        // and the last sample read is number 199.
        const std::size_t end = first_failing(first, left.size(), [&](std::size_t k) {
          const double t = time(k);
          const double h = std::floor(source(t));
          return t < clip.end && h + 1.0 < last && h + 1.0 < stored;
        });
        for (std::size_t k = first; k < end; ++k) {
          const double s = source(time(k));
          const double h = std::floor(s);
          const auto i = static_cast<std::size_t>(h);
          // How far the read position lies between frame i and the next one: 10.25 gives three
          // quarters of frame 10 and one quarter of frame 11.
          const auto f = static_cast<float>(s - h);
          const float l0 = static_cast<float>(samples[2 * i]) * scale;
          const float r0 = static_cast<float>(samples[2 * i + 1]) * scale;
          const float l1 = static_cast<float>(samples[2 * i + 2]) * scale;
          const float r1 = static_cast<float>(samples[2 * i + 3]) * scale;
          left[k] += (l0 + (l1 - l0) * f) * clip.gain;
          right[k] += (r0 + (r1 - r0) * f) * clip.gain;
        }
      },
      audio.samples);
}

// As fmin(fmax(pan, -1), 1), NaN giving -1, without the library calls in the per-frame loop.
float clamp_pan(float pan) {
  if (!(pan > -1.0f)) return -1.0f;
  return pan < 1.0f ? pan : 1.0f;
}

struct PanGains {
  float cos_theta = 0;
  float sin_theta = 0;
};

// p must already lie in -1..1. Under the mono law the angle runs from 0 to a quarter turn over the
// whole range, so the centre gives both sides about 0.707. Otherwise each half of the range covers
// a quarter turn: at p = 0 the cosine is about 0 and the sine 1, which leaves a stereo signal
// unchanged in mix_lane.
PanGains pan_gains(float p, bool mono_law) {
  const float theta = mono_law ? (p + 1) * QUARTER_PI : p <= 0 ? (p + 1) * HALF_PI : p * HALF_PI;
  return {std::cos(theta), std::sin(theta)};
}

}  // namespace

// points must not be empty and must be sorted by time; automation_of sees to both. Before the
// first point its value holds, after the last point that one's.
float Automation::value_at(double t) const {
  // In double, so that a ramp between the float range's ends cannot overflow.
  double v = 0;
  if (t <= points.front().time) {
    v = points.front().value;
  } else if (t >= points.back().time) {
    v = points.back().value;
  } else {
    // Finds the first point later than t. Its time is above t and the left point's is not, so the
    // divisor below is above 0 even when several points share a time. Points (0, 0) and (2, 1)
    // give 0.25 at t = 0.5.
    auto right = std::ranges::upper_bound(points, t, std::less<>{}, &AutomationPoint::time);
    right = std::clamp(right, points.begin() + 1, points.end() - 1);
    const AutomationPoint& left = *(right - 1);
    v = left.step ? left.value
                  : left.value + (t - left.time) / (right->time - left.time) *
                                     (static_cast<double>(right->value) - left.value);
  }
  // Interpolation comes first and the limits second, so a ramp beyond max flattens there. The fmax
  // also turns a NaN into min.
  return static_cast<float>(std::fmin(max, std::fmax(min, v)));
}

// Works in place on frames first to first + count. start_time is the time of frame first, not of
// the buffer's start, since the gain ranges are placed by time.
void Strip::process_step(std::size_t first, std::size_t count, double start_time, double rate) {
  const std::span<float> l = std::span(left).subspan(first, count);
  const std::span<float> r = std::span(right).subspan(first, count);
  for (effects::Insert& effect : effects) effect.process(l, r);
  effects::apply_gain_ranges(ranges, start_time, rate, l, r);
}

// Gives several strips the treatment of process_step, but hands the effects at the same list
// position over in one call.
void Strip::process_steps(std::span<Strip* const> strips, std::size_t first, std::size_t count, double start_time,
                          double rate) {
  // The arrays below have a fixed size to avoid allocating, so a longer list is split and handled
  // in parts.
  if (strips.size() > MAX_TOGETHER) {
    process_steps(strips.first(MAX_TOGETHER), first, count, start_time, rate);
    process_steps(strips.subspan(MAX_TOGETHER), first, count, start_time, rate);
    return;
  }
  std::array<effects::Insert*, MAX_TOGETHER> inserts;
  std::array<std::span<float>, MAX_TOGETHER> l;
  std::array<std::span<float>, MAX_TOGETHER> r;
  // The strips' first effects together, then their second ones, and so on: each strip's run in
  // its order.
  for (std::size_t position = 0;; ++position) {
    std::size_t n = 0;
    for (Strip* strip : strips) {
      // A strip with no effect left drops out while the others go on: strips with 1 and 3 effects
      // fill 2, 1 and 1 places, and the round that fills none ends the loop.
      if (position >= strip->effects.size()) continue;
      inserts[n] = &strip->effects[position];
      l[n] = std::span(strip->left).subspan(first, count);
      r[n++] = std::span(strip->right).subspan(first, count);
    }
    if (n == 0) break;
    effects::Insert::process_together(std::span(inserts).first(n), std::span(l).first(n), std::span(r).first(n));
  }
  // After all effects, as in process_step.
  for (Strip* strip : strips) {
    effects::apply_gain_ranges(strip->ranges, start_time, rate, std::span(strip->left).subspan(first, count),
                               std::span(strip->right).subspan(first, count));
  }
}

// Silences each instrument, then sounds again the pitches that were down just before position,
// with the velocity of their last note-on. A note from 1 to 5 started at 3 sounds at once, and its
// off event is still ahead of the cursor. Events exactly at position are left to play_instrument.
void ProjectPlayer::start(double position) {
  for (LanePlay& lane : lanes) {
    if (lane.instrument.is_none()) continue;
    lane.instrument.all_notes_off();
    lane.event_cursor = events_before(lane.events, position);
    const HeldNotes held = held_notes(lane.events, lane.event_cursor);
    for (std::size_t pitch = 0; pitch < held.held.size(); ++pitch) {
      if (held.held[pitch]) lane.instrument.note(static_cast<std::uint8_t>(pitch), held.velocity[pitch]);
    }
  }
}

// Adds to out instead of overwriting it, so the caller must supply the starting content. Returns
// the frames handled, at most MAX_BLOCK_FRAMES; for a longer buffer the caller has to call again
// with the position moved on. An incomplete frame at the end of out is ignored.
std::size_t ProjectPlayer::render(std::span<float> out, std::uint16_t channels, std::uint32_t sample_rate,
                                  bool playing, double position, float level, const LaneFeeds& feeds) {
  const std::size_t channel_count = std::max<std::size_t>(channels, 1);
  const std::size_t n = std::min(out.size() / channel_count, MAX_BLOCK_FRAMES);
  if (n == 0) return 0;
  const double rate = sample_rate;
  const bool any_solo = std::ranges::any_of(lanes, &LanePlay::solo);

  std::fill_n(master.left.begin(), n, 0.0f);
  std::fill_n(master.right.begin(), n, 0.0f);
  for (BusPlay& bus : buses) {
    std::fill_n(bus.strip.left.begin(), n, 0.0f);
    std::fill_n(bus.strip.right.begin(), n, 0.0f);
  }
  // This pass clears the lanes' buffers, so it must come before play_synths and play_inputs, which
  // add to them.
  for (LanePlay& lane : lanes) play_instrument(lane, n, rate, playing, position);
  play_synths(n);
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    // The pan law is chosen once per block, from what fed the lane, and kept for mix_lane.
    lanes[i].mono_law = play_inputs(lanes[i], n, rate, playing, position, feeds, live_lane == i, monitor_lane == i);
  }
  // Step by step, each lane's automation and gain, then every lane's effects, then each lane into
  // the master and the sends, lane after lane.
  for (std::size_t j = 0; j < n; j += STEP_FRAMES) {
    const std::size_t m = std::min(STEP_FRAMES, n - j);
    // Automation is read once per step, at the time of its first frame; the smoothers fill in the
    // frames between.
    const double tj = position + static_cast<double>(j) / rate;
    // As soon as one lane is soloed, lanes without solo fall silent; mute wins even over the
    // lane's own solo.
    for (LanePlay& lane : lanes) automate(lane, !lane.mute && (!any_solo || lane.solo), j, m, tj);
    process_lane_strips(j, m, tj, rate);
    for (LanePlay& lane : lanes) mix_lane(lane, j, m);
  }

  // Starts only after all lanes have been mixed, since the buses read what the sends put in them.
  // Within a step the buses come before the master, so that their returns pass through the
  // master's effects too.
  for (std::size_t j = 0; j < n; j += STEP_FRAMES) {
    const std::size_t m = std::min(STEP_FRAMES, n - j);
    const double tj = position + static_cast<double>(j) / rate;
    for (BusPlay& bus : buses) {
      bus.strip.process_step(j, m, tj, rate);
      bus.level.target = bus.return_level;
      dsp::glide(bus.level, j, j + m, [&](std::size_t k, float current) {
        master.left[k] += bus.strip.left[k] * current;
        master.right[k] += bus.strip.right[k] * current;
      });
    }
    master.process_step(j, m, tj, rate);
    master_level.target = level;
    dsp::glide(master_level, j, j + m, [&](std::size_t k, float current) {
      const float l = master.left[k] * current;
      const float r = master.right[k] * current;
      // One channel gets the average of both sides. With more than two, the first two are written
      // and the others left alone.
      if (channel_count == 1) {
        out[k] += (l + r) * 0.5f;
      } else {
        out[k * channel_count] += l;
        out[k * channel_count + 1] += r;
      }
    });
  }
  return n;
}

// Clears the lane's buffers even without an instrument, because clips and feeds are added to them
// later.
void ProjectPlayer::play_instrument(LanePlay& lane, std::size_t n, double rate, bool playing, double position) {
  const std::span<float> left = std::span(lane.strip.left).first(n);
  const std::span<float> right = std::span(lane.strip.right).first(n);
  std::ranges::fill(left, 0.0f);
  std::ranges::fill(right, 0.0f);
  if (lane.instrument.is_none()) return;
  // When stopped, no events are sent, but the instrument is still rendered below, so notes that
  // are sounding can ring out.
  if (playing) {
    const double block_end = position + static_cast<double>(n) / rate;
    // The events of the whole block are sent before it is rendered. One exactly at block_end waits
    // for the next block: 480 frames at 48000 Hz from position 1 take the events before 1.01.
    while (lane.event_cursor < lane.events.size() && lane.events[lane.event_cursor].time < block_end) {
      const NoteEvent& event = lane.events[lane.event_cursor++];
      lane.instrument.note(event.pitch, event.velocity);
    }
  }
  // Synths are left to play_synths; rendering them here as well would add their sound twice.
  if (!std::holds_alternative<synth::Synth>(lane.instrument.kind)) lane.instrument.render_add(instrument_buffer, left, right);
}

// Gathers the lanes' synths in fixed arrays and renders them in groups, adding to buffers that
// play_instrument has cleared.
void ProjectPlayer::play_synths(std::size_t n) {
  std::array<synth::Synth*, synth::Synth::MAX_TOGETHER> synths;
  std::array<std::span<float>, synth::Synth::MAX_TOGETHER> left;
  std::array<std::span<float>, synth::Synth::MAX_TOGETHER> right;
  std::size_t count = 0;
  const auto flush = [&] {
    synth::Synth::render_add(std::span(synths).first(count), std::span(left).first(count),
                             std::span(right).first(count));
    count = 0;
  };
  // Preset by preset, so that the lanes playing one go together.
  for (std::size_t preset = 0; preset < synth::presets::COUNT; ++preset) {
    for (LanePlay& lane : lanes) {
      auto* synth = std::get_if<synth::Synth>(&lane.instrument.kind);
      if (synth == nullptr || synth->preset() != preset) continue;
      synths[count] = synth;
      left[count] = std::span(lane.strip.left).first(n);
      right[count] = std::span(lane.strip.right).first(n);
      if (++count == synths.size()) flush();
    }
    // Sends off the incomplete last group before the next preset begins, so that a group does not
    // mix presets.
    if (count > 0) flush();
  }
}

// Adds the live and monitor feeds and the clips to what the instrument rendered. Returns true when
// the lane's sound comes from mono clips alone; an instrument, a feed or one sounding stereo clip
// selects the stereo pan law.
bool ProjectPlayer::play_inputs(LanePlay& lane, std::size_t n, double rate, bool playing, double position,
                                const LaneFeeds& feeds, bool live, bool monitor) {
  const std::span<float> left = std::span(lane.strip.left).first(n);
  const std::span<float> right = std::span(lane.strip.right).first(n);
  const double block_end = position + static_cast<double>(n) / rate;
  bool fed = false;
  if (live && feeds.live) {
    add_feed(*feeds.live, left, right);
    fed = true;
  }
  if (monitor && feeds.monitor) {
    add_feed(*feeds.monitor, left, right);
    fed = true;
  }
  bool any_clip = false;
  bool all_mono = true;
  if (playing) {
    for (const ClipPlay& clip : lane.clips) {
      // A clip from 2 to 4 is skipped by a block that starts at 4 or ends at 2. The test is
      // negated so that a NaN also skips the clip. Skipped clips have no say in the choice of pan
      // law.
      if (!(position < clip.end && clip.start < block_end && clip.gain > 0)) continue;
      any_clip = true;
      all_mono = all_mono && clip.audio->mono;
      add_clip(clip, left, right, position, rate);
    }
  }
  return playing && any_clip && all_mono && lane.instrument.is_none() && !fed;
}

// Sets the targets for one step from the lane's base values, then lets automation replace them.
// Starting from the base each time keeps a former automated value from lingering. Of two entries
// for the same target, the later one wins.
void ProjectPlayer::automate(LanePlay& lane, bool audible, std::size_t j, std::size_t m, double tj) {
  float gain = lane.gain;
  float pan = lane.pan;
  for (std::size_t i = 0; i < lane.sends.size(); ++i) lane.sends[i].target = i < lane.base_sends.size() ? lane.base_sends[i] : 0.0f;
  for (const Automation& automation : lane.automation) {
    const float v = automation.value_at(tj);
    switch (automation.kind) {
      case Automation::Kind::Volume: gain = v; break;
      case Automation::Kind::Pan: pan = v; break;
      case Automation::Kind::Send:
        if (automation.target < lane.sends.size()) lane.sends[automation.target].target = std::fmax(v, 0.0f);
        break;
      case Automation::Kind::InsertParam: {
        if (automation.target >= lane.strip.effects.size()) break;
        effects::Insert& effect = lane.strip.effects[automation.target];
        const auto rows = effects::catalog(effect.type);
        if (automation.param >= effects::MAX_PARAMS || automation.param >= rows.size()) break;
        const effects::ParamRow& row = rows[automation.param];
        // Limited to the parameter's own range as well, since the automation's min and max come
        // from the project and may be wider.
        const float value = std::fmin(row.max, std::fmax(row.min, v));
        effect.params[automation.param] = value;
        effect.smoothers[automation.param].target = value;
        effect.retune();
        break;
      }
      case Automation::Kind::PluginParam: {
        if (automation.target >= lane.strip.effects.size()) break;
        const auto* native = std::get_if<effects::kinds::Native>(&lane.strip.effects[automation.target].kind);
        if (native != nullptr && native->plugin) native->plugin->control()->set_param(automation.plugin_param, v);
        break;
      }
    }
  }
  // A silenced lane aims for 0, so it fades out instead of stopping at once, and volume automation
  // cannot bring it back.
  lane.gain_smoothing.target = audible ? std::fmax(gain, 0.0f) : 0.0f;
  lane.pan_smoothing.target = clamp_pan(pan);
  // The gain is applied before the effects run, so they receive the already levelled signal. The
  // pan target set above is only followed in mix_lane.
  dsp::glide(lane.gain_smoothing, j, j + m, [&](std::size_t k, float g) {
    lane.strip.left[k] *= g;
    lane.strip.right[k] *= g;
  });
}

// Passes the lanes on in groups no larger than process_steps takes at once. If MAX_TOGETHER were
// 4, ten lanes would go as 4, 4 and 2.
void ProjectPlayer::process_lane_strips(std::size_t j, std::size_t m, double tj, double rate) {
  std::array<Strip*, Strip::MAX_TOGETHER> strips;
  for (std::size_t first = 0; first < lanes.size(); first += strips.size()) {
    const std::size_t count = std::min(strips.size(), lanes.size() - first);
    for (std::size_t i = 0; i < count; ++i) strips[i] = &lanes[first + i].strip;
    Strip::process_steps(std::span(strips).first(count), j, m, tj, rate);
  }
}

// Pans the processed step in place and adds it to the master. The sends read the same buffers
// afterwards, so they carry the signal after gain, effects and pan.
void ProjectPlayer::mix_lane(LanePlay& lane, std::size_t j, std::size_t m) {
  float* const left = lane.strip.left.data();
  float* const right = lane.strip.right.data();
  const bool mono_law = lane.mono_law;
  // The pan glides per frame; the angle is worked out again only when it moved, and not at all
  // within a step once the pan has settled.
  float last_pan = std::numeric_limits<float>::quiet_NaN();
  PanGains gains;
  const auto pan_frame = [&](std::size_t k, float p) {
    // Both samples are read before either is written, as each output side may need both.
    const float l = left[k];
    const float r = right[k];
    if (mono_law) {
      left[k] = l * gains.cos_theta;
      right[k] = r * gains.sin_theta;
    } else if (p <= 0) {
      // Towards the left, the right channel is folded into the left: at p = -1 the left gets l + r
      // and the right 0; at -0.5 about 0.707 of r goes to each side. The other branch mirrors
      // this.
      left[k] = l + r * gains.cos_theta;
      right[k] = r * gains.sin_theta;
    } else {
      left[k] = l * gains.cos_theta;
      right[k] = r + l * gains.sin_theta;
    }
    master.left[k] += left[k];
    master.right[k] += right[k];
  };
  const dsp::Smoother& pan_now = lane.pan_smoothing;
  if (pan_now.current == pan_now.target && std::isfinite(pan_now.target)) {
    const float p = clamp_pan(pan_now.target);
    gains = pan_gains(p, mono_law);
    for (std::size_t k = j; k < j + m; ++k) pan_frame(k, p);
  } else {
    dsp::glide(lane.pan_smoothing, j, j + m, [&](std::size_t k, float glided) {
      const float p = clamp_pan(glided);
      // last_pan starts as NaN, which differs from any value, so the first frame works out the
      // gains before they are used.
      if (p != last_pan) {
        last_pan = p;
        gains = pan_gains(p, mono_law);
      }
      pan_frame(k, p);
    });
  }
  const std::size_t sends = std::min(lane.sends.size(), buses.size());
  for (std::size_t i = 0; i < sends; ++i) {
    float* bus_left = buses[i].strip.left.data();
    float* bus_right = buses[i].strip.right.data();
    // The glide runs even for a silent send, so that its level keeps following the target; just
    // the adding is skipped.
    dsp::glide(lane.sends[i], j, j + m, [&](std::size_t k, float send_level) {
      if (send_level > 0) {
        bus_left[k] += left[k] * send_level;
        bus_right[k] += right[k] * send_level;
      }
    });
  }
}

}  // namespace native_engine::project
