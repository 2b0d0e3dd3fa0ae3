#pragma once
// What the output callback reports to the publish task, by plain value over the telemetry ring.

#include <cstdint>
#include <type_traits>
#include <variant>

namespace native_engine::audio {

struct Telemetry {
  // One per rendered block.
  struct Block {
    std::uint8_t voices = 0;  // built-in synth voices plus notes the live General MIDI player holds
    bool late = false;
    bool playing = false;
    float cpu_load = 0.0f;  // render time / block time
    float output_latency_ms = 0.0f;
    double position = 0.0;  // seconds, after the block
  };
  // One per note started from MIDI input: arrival to heard.
  struct NoteLatency {
    float ms = 0.0f;
  };

  std::variant<Block, NoteLatency> kind;
};

static_assert(std::is_trivially_copyable_v<Telemetry>);

}  // namespace native_engine::audio
