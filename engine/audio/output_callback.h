#pragma once
// The output stream's data and error callbacks, and the process-wide values they keep for the
// audio-host thread and the publish task.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "base/clock.h"
#include "engine/audio/audio_state.h"

namespace native_engine::audio {

// Callbacks that found the audio state busy; the publish task exchanges it with 0.
inline std::atomic<std::uint64_t> LOCK_MISSES{0};
// clock_ms at the start of the latest callback; the audio-host thread watches it for a stall.
inline std::atomic<std::uint64_t> LAST_CALLBACK_MS{0};
// Set by the error callback; the audio-host thread exchanges it with false and reopens the output.
inline std::atomic<bool> OUTPUT_LOST{false};

// Whole milliseconds since the process's fixed start instant.
std::uint64_t clock_ms();
std::uint64_t clock_ms_at(harmalux::Instant instant);

struct BlockInstants {
  harmalux::Instant callback;  // when the device asked for the block
  harmalux::Instant playback;  // when its first frame will be heard
};

// The data callback: fills buffer (interleaved f32) with one block. Real-time: it never waits,
// allocates, frees or logs; a busy audio state gives a silent block.
void render(LockedAudioState& state, std::span<float> buffer, const BlockInstants& instants,
            std::uint16_t channels, std::uint32_t sample_rate);
// The same with the block's "now" given, so tests can drive the clock.
void render_at(LockedAudioState& state, std::span<float> buffer, const BlockInstants& instants,
               std::uint16_t channels, std::uint32_t sample_rate, harmalux::Instant now);

// The error callback: "[audio] {text}" on standard error, then OUTPUT_LOST.
void output_error(const std::string& text);

}  // namespace native_engine::audio
