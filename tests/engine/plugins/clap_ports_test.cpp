// The ports a CLAP plugin declares and what each is given: the lane's signal only on an effect's main
// input, silence on every other input, and the main output heard on both sides.
#include <cstring>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/plugins/clap/clap_ports.h"

namespace {

namespace clap = native_engine::plugins::clap;
namespace abi = clap::abi;

// An effect with a stereo side-chain input first, its main input (mono) second, and a mono output.
struct Port {
  std::uint32_t channels;
  bool main;
};
const std::vector<Port> INPUTS = {{2, false}, {1, true}};
const std::vector<Port> OUTPUTS = {{1, true}};

std::uint32_t count(const abi::Plugin*, bool is_input) { return is_input ? 2 : 1; }
bool get(const abi::Plugin*, std::uint32_t index, bool is_input, abi::AudioPortInfo* info) {
  const auto& ports = is_input ? INPUTS : OUTPUTS;
  if (index >= ports.size()) return false;
  *info = {};
  info->channel_count = ports[index].channels;
  info->flags = ports[index].main ? abi::AUDIO_PORT_IS_MAIN : 0;
  return true;
}
const abi::PluginAudioPorts PORTS{&count, &get};
const void* with_ports(const abi::Plugin*, const char* id) {
  return std::string_view(id) == abi::EXT_AUDIO_PORTS ? &PORTS : nullptr;
}
const void* without_ports(const abi::Plugin*, const char*) { return nullptr; }

abi::Plugin plugin(const void* (*extension)(const abi::Plugin*, const char*)) {
  abi::Plugin made{};
  made.get_extension = extension;
  return made;
}

TEST(ClapPorts, LayoutsAsDeclaredOrAsTheDefault) {
  const abi::Plugin declared = plugin(&with_ports);
  const clap::PortLayout effect = clap::port_layout(&declared, false);
  EXPECT_EQ(effect.inputs, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(effect.outputs, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(effect.main_input, 1u);
  EXPECT_EQ(effect.main_output, 0u);
  const clap::PortLayout instrument = clap::port_layout(&declared, true);
  EXPECT_EQ(instrument.inputs.size(), 2u);
  EXPECT_EQ(instrument.main_input, clap::NO_PORT);

  const abi::Plugin bare = plugin(&without_ports);
  const clap::PortLayout bare_effect = clap::port_layout(&bare, false);
  EXPECT_EQ(bare_effect.inputs, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(bare_effect.main_input, 0u);
  const clap::PortLayout bare_instrument = clap::port_layout(&bare, true);
  EXPECT_TRUE(bare_instrument.inputs.empty());
  EXPECT_EQ(bare_instrument.outputs, (std::vector<std::uint32_t>{2}));
}

TEST(ClapPorts, OnlyTheMainInputHearsTheLaneAndTheMainOutputIsHeardOnBoth) {
  const abi::Plugin declared = plugin(&with_ports);
  clap::PortBuffers buffers(clap::port_layout(&declared, false), 8);
  ASSERT_EQ(buffers.input_count(), 2u);
  ASSERT_EQ(buffers.output_count(), 1u);
  const std::vector<float> left(8, 1.0f);
  const std::vector<float> right(8, 0.5f);
  // What a plugin may have left in its inputs is replaced every block.
  buffers.inputs()[0].data32[1][3] = 9.0f;
  buffers.feed(left, right, 8);
  const abi::AudioBuffer& side = buffers.inputs()[0];
  const abi::AudioBuffer& main = buffers.inputs()[1];
  ASSERT_EQ(side.channel_count, 2u);
  ASSERT_EQ(main.channel_count, 1u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(side.data32[0][i], 0.0f);
    EXPECT_EQ(side.data32[1][i], 0.0f);
    EXPECT_EQ(main.data32[0][i], 0.75f);
  }
  for (std::size_t i = 0; i < 8; ++i) buffers.outputs()[0].data32[0][i] = static_cast<float>(i);
  std::vector<float> out_left(8, -1.0f);
  std::vector<float> out_right(8, -1.0f);
  ASSERT_TRUE(buffers.take(out_left, out_right, 8));
  EXPECT_EQ(out_left, out_right);
  EXPECT_EQ(out_left[5], 5.0f);
}

}  // namespace
