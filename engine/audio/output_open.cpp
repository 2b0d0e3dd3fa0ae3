/*
 * Opens and starts an output stream whose callback renders the shared audio state. It picks the
 * device, asks for its default format, sets the state to that rate and only then opens the stream,
 * so the first callback already finds the synths at the right rate. A failing step returns its
 * text at once; a failure after the format step leaves the state at the new rate.
 */
#include "engine/audio/output_open.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/audio/buffer_frames.h"
#include "engine/audio/output_callback.h"

namespace native_engine::audio {
namespace {

// A new format: the live synth at the new rate with every voice idle, and the General MIDI player
// rebuilt for it; the first blocks of the new stream are never late.
void apply_format(const std::shared_ptr<LockedAudioState>& locked, std::uint32_t rate) {
  // Held for the whole change; a callback arriving meanwhile fails its try-lock and outputs
  // silence.
  const std::scoped_lock lock(locked->mutex);
  AudioState& s = locked->state;
  s.synth.set_rate(static_cast<float>(rate));
  s.synth.reset();
  s.sample_rate = rate;
  s.source->set_sample_rate(rate);
  s.rebuild_gm();
  s.last_callback.reset();
  s.callbacks = 0;
}

}  // namespace

std::expected<OpenedOutput, std::string> open_output(platform::AudioHost& host,
                                                     const std::shared_ptr<LockedAudioState>& state,
                                                     const std::optional<std::string>& device, std::uint32_t frames) {
  const auto devices = host.devices();
  if (!devices) return std::unexpected("No audio outputs: " + devices.error());
  std::vector<std::string> outputs;
  std::optional<platform::AudioDevice> chosen;
  for (const auto& candidate : *devices) {
    if (!candidate.output) continue;
    outputs.push_back(candidate.name);
    // The first of several outputs with the same name wins, and the loop goes on so that the list
    // of outputs is complete.
    if (device && !chosen && candidate.name == *device) chosen = candidate;
  }
  if (!device) chosen = host.default_output();
  // A named device that is gone is an error; there is no fallback to the default.
  if (!chosen) return std::unexpected(std::string("That audio output is not available"));

  const auto config = host.default_output_config(*chosen);
  if (!config) return std::unexpected("The output has no usable format: " + config.error());
  const platform::StreamSpec spec{config->channels, config->sample_rate, platform::buffer_frames(frames, config->buffer_range)};

  apply_format(state, spec.sample_rate);

  // The stream stays on the chosen device; following the default is the host thread's watch.
  auto stream = host.open_output(
      chosen, spec,
      [state, channels = spec.channels, rate = spec.sample_rate](std::span<float> buffer,
                                                                 const platform::OutputTimestamps& at) {
        // The captured shared pointer keeps the state alive for as long as this callback exists.
        render(*state, buffer, BlockInstants{at.callback, at.playback}, channels, rate);
      },
      [](const std::string& text) { output_error(text); });
  if (!stream) return std::unexpected(fmt::format("Could not open the output at {} frames: {}", spec.frames, stream.error()));
  // Returning on a failed start also destroys the stream just opened, since this function still
  // owns it.
  if (auto started = (*stream)->start(); !started) {
    return std::unexpected("Could not start the output: " + started.error());
  }
  return OpenedOutput{std::move(*stream),
                      EngineInfo{chosen->name, std::move(outputs), host.driver(), config->buffer_range,
                                 spec.sample_rate, spec.frames}};
}

}  // namespace native_engine::audio
