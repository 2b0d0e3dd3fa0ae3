#pragma once
// The audio ports a CLAP plugin declares, and a buffer for every channel of each of them: the
// process record hands the plugin one audio buffer per declared port, as the standard requires.
// Only the main ports carry the lane's signal; the rest get silence or are not read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/plugins/clap/clap_abi.h"

namespace native_engine::plugins::clap {

// At most this many ports a side and channels a port are given buffers; a plugin asking for more is
// told the smaller count.
inline constexpr std::size_t MAX_PORTS = 16;
inline constexpr std::uint32_t MAX_PORT_CHANNELS = 32;
inline constexpr std::size_t NO_PORT = static_cast<std::size_t>(-1);

struct PortLayout {
  std::vector<std::uint32_t> inputs;  // channel count of each port, in the plugin's order
  std::vector<std::uint32_t> outputs;
  std::size_t main_input = NO_PORT;   // the port that receives an effect's signal
  std::size_t main_output = NO_PORT;  // the port the lane hears
};

// What the plugin's "clap.audio-ports" extension declares; without it, one stereo output and, for an
// effect, one stereo input. An instrument's inputs get silence: main_input is NO_PORT.
PortLayout port_layout(const abi::Plugin* plugin, bool instrument);

// Every port's channels, made once at load; feeding and taking a block allocate nothing.
class PortBuffers {
 public:
  PortBuffers(const PortLayout& layout, std::size_t frames);
  PortBuffers(const PortBuffers&) = delete;
  PortBuffers& operator=(const PortBuffers&) = delete;

  // The block's inputs: the lane's left and right on the main input (a mono port gets their mean,
  // further channels silence), silence on every other input.
  void feed(std::span<const float> left, std::span<const float> right, std::size_t frames);
  // The main output into left and right (a mono port to both). False without an output port.
  bool take(std::span<float> left, std::span<float> right, std::size_t frames) const;

  const abi::AudioBuffer* inputs() const { return inputs_.empty() ? nullptr : inputs_.data(); }
  abi::AudioBuffer* outputs() { return outputs_.empty() ? nullptr : outputs_.data(); }
  std::uint32_t input_count() const { return static_cast<std::uint32_t>(inputs_.size()); }
  std::uint32_t output_count() const { return static_cast<std::uint32_t>(outputs_.size()); }

 private:
  std::vector<float> samples_;
  std::vector<float*> channels_;
  std::vector<abi::AudioBuffer> inputs_;
  std::vector<abi::AudioBuffer> outputs_;
  std::size_t main_input_;
  std::size_t main_output_;
};

}  // namespace native_engine::plugins::clap
