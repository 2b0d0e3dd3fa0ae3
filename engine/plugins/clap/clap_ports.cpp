/*
 * Turns the audio ports a plugin declares into channel counts, then into the buffers a process
 * call points at. port_layout asks the plugin and settles the main ports; PortBuffers sizes all
 * its storage from that layout. For each block, feed fills the inputs before the plugin runs and
 * take reads the main output afterwards. A main index of NO_PORT matches no port, so the input
 * side gets silence and take returns false.
 */
#include "engine/plugins/clap/clap_ports.h"

#include <algorithm>

#include "engine/plugins/channel_mix.h"

namespace native_engine::plugins::clap {
namespace {

// The declared ports of one side, and which of them is the main one (the first flagged main, else
// the first).
std::vector<std::uint32_t> ports_of(const abi::PluginAudioPorts& ports, const abi::Plugin* plugin, bool is_input,
                                    std::size_t& main) {
  std::vector<std::uint32_t> channels;
  const std::uint32_t count = ports.count == nullptr ? 0 : ports.count(plugin, is_input);
  for (std::uint32_t i = 0; i < count && channels.size() < MAX_PORTS; ++i) {
    abi::AudioPortInfo info{};
    const bool known = ports.get != nullptr && ports.get(plugin, i, is_input, &info);
    // One entry is pushed per pass, so the size here is this port's index. The caller passes main
    // as NO_PORT, which lets the first flagged port win.
    if (known && (info.flags & abi::AUDIO_PORT_IS_MAIN) != 0 && main == NO_PORT) main = channels.size();
    // A port that cannot be described still takes a slot, as stereo, so later ports keep the
    // plugin's own indices.
    channels.push_back(known ? std::min(info.channel_count, MAX_PORT_CHANNELS) : 2u);
  }
  if (main == NO_PORT && !channels.empty()) main = 0;
  return channels;
}

}  // namespace

PortLayout port_layout(const abi::Plugin* plugin, bool instrument) {
  const auto* ports = plugin->get_extension == nullptr
                          ? nullptr
                          : static_cast<const abi::PluginAudioPorts*>(plugin->get_extension(plugin, abi::EXT_AUDIO_PORTS));
  PortLayout layout;
  if (ports == nullptr) {
    if (!instrument) layout.inputs = {2};
    layout.outputs = {2};
    layout.main_input = instrument ? NO_PORT : 0;
    layout.main_output = 0;
    return layout;
  }
  layout.inputs = ports_of(*ports, plugin, true, layout.main_input);
  layout.outputs = ports_of(*ports, plugin, false, layout.main_output);
  // ports_of falls back to port 0 as main, so an instrument's main input has to be cleared after
  // the call.
  if (instrument) layout.main_input = NO_PORT;
  return layout;
}

PortBuffers::PortBuffers(const PortLayout& layout, std::size_t frames)
    : main_input_(layout.main_input), main_output_(layout.main_output) {
  std::size_t total = 0;
  for (const std::uint32_t n : layout.inputs) total += n;
  for (const std::uint32_t n : layout.outputs) total += n;
  samples_.assign(total * frames, 0.0f);
  // Sized once, before any pointer into it is taken: the audio buffers keep addresses inside this
  // table. It has at least one element, so add can point somewhere even when there are no
  // channels.
  channels_.resize(std::max<std::size_t>(total, 1), nullptr);
  std::size_t next = 0;
  auto add = [&](std::vector<abi::AudioBuffer>& side, std::uint32_t count) {
    // The clamp matters for a port without channels at the end, whose start would otherwise lie
    // past the table.
    float** first = channels_.data() + std::min(next, channels_.size() - 1);
    // Channels lie one after another: with 512 frames, channel 3 starts at sample 1536.
    for (std::uint32_t c = 0; c < count; ++c, ++next) channels_[next] = samples_.data() + next * frames;
    side.push_back({first, nullptr, count, 0, 0});
  };
  for (const std::uint32_t n : layout.inputs) add(inputs_, n);
  for (const std::uint32_t n : layout.outputs) add(outputs_, n);
}

void PortBuffers::feed(std::span<const float> left, std::span<const float> right, std::size_t frames) {
  // Refilled every block, silence included: a plugin may have written into what it should only read.
  for (std::size_t port = 0; port < inputs_.size(); ++port) {
    // Each channel owns only the frames given to the constructor, so a block must not be longer.
    fill_bus(std::span(inputs_[port].data32, inputs_[port].channel_count), left, right, frames, port == main_input_);
  }
}

bool PortBuffers::take(std::span<float> left, std::span<float> right, std::size_t frames) const {
  if (main_output_ >= outputs_.size()) return false;
  read_bus(std::span(outputs_[main_output_].data32, outputs_[main_output_].channel_count), left, right, frames);
  return true;
}

}  // namespace native_engine::plugins::clap
