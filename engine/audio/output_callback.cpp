/*
 * Produces each block of sound for the output stream. A block tries the state's lock once, then
 * installs project updates, applies commands, plays MIDI and renders in chunks that are added into
 * a zeroed buffer. That order lets updates and commands settle the player and position before
 * anything sounds. Results leave through the heard clock, the meter and the telemetry ring, while
 * process-wide atomics report lock misses, the last callback's time and a lost stream.
 */
#include "engine/audio/output_callback.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <mutex>

#include "base/log.h"
#include "base/thread.h"
#include "engine/audio/command_dispatch.h"
#include "engine/audio/live_midi.h"
#include "engine/input/pull_monitor.h"
#include "engine/audio/retire.h"

namespace native_engine::audio {
namespace {

using harmalux::Instant;
using Duration = harmalux::MonoClock::duration;

constexpr std::size_t CHUNK_FRAMES = 4096;
constexpr std::uint32_t UNCHECKED_BLOCKS = 16;

Duration from_seconds(double seconds) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// Late means the gap since the previous block exceeds 1.5 block lengths: 480 frames at 48000 Hz
// last 10 ms, so a gap over 15 ms counts. The first 16 blocks are exempt, and a format change
// restarts that count.
bool is_late(const AudioState& s, Instant now, double block_seconds) {
  if (s.callbacks < UNCHECKED_BLOCKS || !s.last_callback) return false;
  const float threshold = seconds_f32(from_seconds(block_seconds)) * 1.5f;
  return now - *s.last_callback > from_seconds(threshold);
}

void install_updates(AudioState& s) {
  while (auto update = s.updates.try_pop()) {
    if (auto* arrived = std::get_if<project::ProjectUpdate::Player>(&update->kind)) {
      if (!arrived->player) continue;
      // Started before the swap, so the new player's event cursors already stand at the current
      // position when it first renders.
      if (s.playing) arrived->player->start(s.position);
      std::swap(s.player, arrived->player);
      // After the swap this holds the old player, if there was one.
      if (arrived->player) retire_player(s.retired, std::move(arrived->player));
    } else if (std::holds_alternative<project::ProjectUpdate::Clear>(update->kind)) {
      s.playing = false;
      if (s.player) retire_player(s.retired, std::move(s.player));
    } else {
      auto& notes = std::get<project::ProjectUpdate::Notes>(update->kind);
      // The player hands back the old list, or the new one for a lane it lacks: never freed here.
      retire_notes(s.retired, s.player ? s.player->replace_notes(notes.lane, std::move(notes.events), s.position)
                                       : std::move(notes.events));
    }
  }
}

void mix_live(std::span<const float> stereo, std::span<float> chunk, std::size_t channels, std::size_t frames) {
  for (std::size_t k = 0; k < frames; ++k) {
    const float left = stereo[2 * k];
    const float right = stereo[2 * k + 1];
    // Mono gets the average of both sides; with more than two channels only the first two are
    // written.
    if (channels == 1) {
      chunk[k] += (left + right) * 0.5f;
    } else {
      chunk[k * channels] += left;
      chunk[k * channels + 1] += right;
    }
  }
}

void render_chunks(AudioState& s, std::span<float> buffer, std::size_t channels, std::uint16_t channel_count,
                   std::uint32_t sample_rate) {
  const std::size_t frames = buffer.size() / channels;
  for (std::size_t done = 0; done < frames;) {
    // Large device blocks are cut up because the mix and monitor buffers must hold 2 * n samples:
    // 10000 frames run as 4096, 4096 and 1808.
    const std::size_t n = std::min(CHUNK_FRAMES, frames - done);
    const std::span<float> chunk = buffer.subspan(done * channels, n * channels);
    const std::span<float> live = std::span(s.mix_buffer).first(2 * n);
    s.synth.render(live, 2);
    if (s.gm && s.gm_on) s.gm->render_add(live, 2, s.synth.volume());

    const bool live_feed = s.player && s.player->live_lane;
    // With a live lane the player receives this signal as a feed instead, so it is not mixed in
    // directly as well.
    if (!live_feed) mix_live(live, chunk, channels, n);

    const std::span<float> monitored = std::span(s.monitor_buffer).first(2 * n);
    if (s.monitor) input::pull_monitor(*s.monitor, monitored);

    if (s.player) {
      project::LaneFeeds feeds;
      if (live_feed) feeds.live = live;
      if (s.monitor) feeds.monitor = monitored;
      s.player->render(chunk, channel_count, sample_rate, s.playing, s.position, s.master_level, feeds);
    }
    // Advanced per chunk, so the next chunk renders from where this one ended; 4096 frames at
    // 48000 Hz add about 0.085 s.
    if (s.playing) s.position += static_cast<double>(n) / static_cast<double>(sample_rate);
    done += n;
  }
}

std::uint8_t voices(const AudioState& s) {
  std::size_t count = s.synth.active_voices();
  if (s.gm) count += static_cast<std::size_t>(std::popcount(s.gm->held[0]) + std::popcount(s.gm->held[1]));
  return static_cast<std::uint8_t>(std::min<std::size_t>(count, 255));
}

}  // namespace

std::uint64_t clock_ms() { return clock_ms_at(harmalux::MonoClock::now()); }

std::uint64_t clock_ms_at(Instant instant) {
  const Instant start = harmalux::process_start();
  // An earlier instant would give a negative count, which becomes a huge value when cast to
  // unsigned.
  if (instant <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(instant - start).count());
}

void render(LockedAudioState& state, std::span<float> buffer, const BlockInstants& instants, std::uint16_t channels,
            std::uint32_t sample_rate) {
  render_at(state, buffer, instants, channels, sample_rate, harmalux::MonoClock::now());
}

void render_at(LockedAudioState& state, std::span<float> buffer, const BlockInstants& instants,
               std::uint16_t channel_count, std::uint32_t sample_rate, Instant now) {
  const Duration output_latency =
      instants.playback > instants.callback ? instants.playback - instants.callback : Duration::zero();
  // Done only while the thread is not yet marked, so later blocks skip it.
  if (!harmalux::is_audio_thread()) {
    harmalux::enable_flush_denormals();
    harmalux::mark_audio_thread(true);
  }
  // Stored before the lock is tried, so a busy state still shows a live output. Relaxed: the value
  // stands alone, nothing is published with it.
  LAST_CALLBACK_MS.store(clock_ms_at(now), std::memory_order_relaxed);

  std::unique_lock lock(state.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    LOCK_MISSES.fetch_add(1, std::memory_order_relaxed);  // a plain count
    std::ranges::fill(buffer, 0.0f);
    return;
  }
  AudioState& s = state.state;

  const std::size_t channels = std::max<std::size_t>(channel_count, 1);
  const std::size_t frames = buffer.size() / channels;
  const double block_seconds = sample_rate > 0 ? static_cast<double>(frames) / sample_rate : 0.0;

  const bool late = is_late(s, now, block_seconds);
  // Set after the lateness test, which needs the previous value. A block that missed the lock
  // never gets here, so the next gap measured spans both blocks.
  s.last_callback = now;
  if (s.callbacks < UINT32_MAX) ++s.callbacks;

  install_updates(s);
  while (auto command = s.commands.try_pop()) apply_command(s, *command);

  MidiBlock midi{now, output_latency, {}};
  play_pending_midi(s);
  play_midi_inputs(s, midi);

  // Published before rendering moves the position, so it pairs the block's first frame with the
  // moment that frame is heard.
  s.heard->publish(input::Heard{now + output_latency, s.position, s.playing});

  std::ranges::fill(buffer, 0.0f);
  if (sample_rate > 0) render_chunks(s, buffer, channels, channel_count, sample_rate);
  s.meter.record(buffer, channels);

  const double elapsed = std::chrono::duration<double>(harmalux::MonoClock::now() - now).count();
  // A load of 1.0 means the work took the whole block: 2.5 ms spent on a 10 ms block gives 0.25.
  // The lower bound prevents a division by zero when the block has no length.
  const auto load = static_cast<float>(elapsed / std::max(block_seconds, 0.000001));
  // A full ring drops the report.
  (void)s.telemetry.push(Telemetry{
      Telemetry::Block{voices(s), late, s.playing, load, milliseconds(output_latency), s.position}});
}

void output_error(const std::string& text) {
  harmalux::log::failure("audio", "{}", text);
  // Release: whoever sees the flag also sees what happened before the stream failed.
  OUTPUT_LOST.store(true, std::memory_order_release);
}

}  // namespace native_engine::audio
