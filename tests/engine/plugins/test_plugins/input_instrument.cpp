// An instrument as the standard's own template makes one: it declares a stereo input beside its
// stereo output and reads that input every block, adding it to a constant level of half the
// latest note's velocity while a key is held. As the standard allows, it declares its ports only
// while it is not active (asked while active, it logs so and declares none). It also reports the
// host's url, and what it found on its input (harmalux_test_input: the ports it was given and the
// largest input sample).
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "plugin_kit.h"

namespace {

using namespace test_plugin;

std::atomic<std::uint32_t> given_inputs{0};
std::atomic<std::uint32_t> given_channels{0};
std::atomic<float> input_peak{0};

struct Synth : Instance {
  std::array<bool, 128> held{};
  float level = 0;
  bool active = false;
};

bool activate(const abi::Plugin* plugin, double, std::uint32_t, std::uint32_t) {
  static_cast<Synth&>(self(plugin)).active = true;
  return true;
}
void deactivate(const abi::Plugin* plugin) {
  static_cast<Synth&>(self(plugin)).active = false;
  deactivate_logged(plugin);
}

std::uint32_t port_count(const abi::Plugin* plugin, bool) {
  if (!static_cast<Synth&>(self(plugin)).active) return 1;
  log("ports asked while active");
  return 0;
}
bool port_info(const abi::Plugin* plugin, std::uint32_t index, bool is_input, abi::AudioPortInfo* info) {
  if (index != 0 || static_cast<Synth&>(self(plugin)).active) return false;
  *info = {};
  info->id = is_input ? 10 : 20;
  std::strcpy(info->name, is_input ? "Side" : "Out");
  info->flags = abi::AUDIO_PORT_IS_MAIN;
  info->channel_count = 2;
  info->port_type = "stereo";
  info->in_place_pair = 0xFFFFFFFF;
  return true;
}
const abi::PluginAudioPorts PORTS{&port_count, &port_info};

const void* extension(const abi::Plugin*, const char* id) {
  return std::string_view(id) == abi::EXT_AUDIO_PORTS ? &PORTS : nullptr;
}

std::int32_t process(const abi::Plugin* plugin, const abi::Process* block) {
  Synth& synth = static_cast<Synth&>(self(plugin));
  each_event(
      block,
      [&](const abi::EventNote& note) {
        if (note.key < 0 || note.key > 127) return;
        const bool on = note.header.type == abi::EVENT_NOTE_ON;
        synth.held[static_cast<std::size_t>(note.key)] = on;
        if (on) synth.level = static_cast<float>(note.velocity) * 0.5f;
      },
      [](const abi::EventParamValue&) {});
  const bool sounding = std::ranges::any_of(synth.held, [](bool held) { return held; });
  given_inputs = block->audio_inputs_count;
  given_channels = block->audio_inputs_count > 0 ? block->audio_inputs[0].channel_count : 0;
  // As the template does: the input is read without a check.
  float peak = input_peak;
  for (std::uint32_t c = 0; c < 2; ++c) {
    const float* in = block->audio_inputs[0].data32[c];
    float* out = block->audio_outputs[0].data32[c];
    for (std::uint32_t i = 0; i < block->frames_count; ++i) {
      peak = std::max(peak, std::fabs(in[i]));
      out[i] = in[i] + (sounding ? synth.level : 0.0f);
    }
  }
  input_peak = peak;
  return 1;
}

const char* const FEATURES[] = {"instrument", "synthesizer", "stereo", nullptr};
const abi::PluginDescriptor SYNTH = descriptor("harmalux.test.input-synth", "Test Input Synth", FEATURES);
const abi::PluginDescriptor* const DESCRIPTORS[] = {&SYNTH};

const abi::Plugin* create(const abi::Host* host, const char* id) {
  if (std::string_view(id) != SYNTH.id) return nullptr;
  Synth* synth = make<Synth>(&SYNTH, host);
  synth->clap.process = &process;
  synth->clap.get_extension = &extension;
  synth->clap.activate = &activate;
  synth->clap.deactivate = &deactivate;
  log(std::string("create url=") + host->url);
  return &synth->clap;
}

bool init(const char*) { return true; }

}  // namespace

TEST_PLUGIN_FACTORY(DESCRIPTORS, create)
TEST_PLUGIN_ENTRY(&init)

extern "C" __attribute__((visibility("default"))) void harmalux_test_input(std::uint32_t* inputs,
                                                                          std::uint32_t* channels, float* peak) {
  *inputs = given_inputs;
  *channels = given_channels;
  *peak = input_peak;
}
