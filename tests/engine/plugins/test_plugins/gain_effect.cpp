// An effect with parameters and a state: it scales its input by "Gain", and keeps the gain as its
// state. Two more parameters are hidden or read-only, so a host should not list them.
#include <cstring>

#include "plugin_kit.h"

namespace {

using namespace test_plugin;

// Scales two channels of 32-bit samples by a gain that each instance holds for itself. The gain is
// set by parameter events inside process, read back through param_value, and carried by save and
// load as a 12-byte record. create puts process and extension into the record that make built, and
// extension hands out the two tables through which the parameter and state functions are reached.
constexpr std::uint32_t GAIN = 0;
constexpr char MAGIC[4] = {'G', 'A', 'I', 'N'};

struct Gain : Instance {
  double gain = 1.0;
};

std::int32_t process(const abi::Plugin* plugin, const abi::Process* block) {
  Gain& effect = static_cast<Gain&>(self(plugin));
  // The whole list is applied before the first sample is computed, so event times play no part:
  // changes to 0.5 and then 1.5 give 1.5 for the entire block.
  each_event(
      block, [](const abi::EventNote&) {},
      [&](const abi::EventParamValue& change) {
        if (change.param_id == GAIN) effect.gain = change.value;
      });
  // The gain has already been updated here, but the outputs stay unwritten.
  if (block->audio_inputs_count != 1) return 0;
  for (std::uint32_t c = 0; c < 2; ++c) {
    const float* in = block->audio_inputs[0].data32[c];
    float* out = block->audio_outputs[0].data32[c];
    for (std::uint32_t i = 0; i < block->frames_count; ++i) out[i] = in[i] * static_cast<float>(effect.gain);
  }
  return 1;
}

std::uint32_t param_count(const abi::Plugin*) { return 3; }

bool param_info(const abi::Plugin*, std::uint32_t index, abi::ParamInfo* info) {
  struct Row {
    std::uint32_t id;
    std::uint32_t flags;
    const char* name;
  };
  // The index is only a row number and differs from the id: index 1 answers id 7 and index 2
  // answers id 8. param_value knows neither of those two.
  static constexpr Row ROWS[] = {{GAIN, 0, "Gain"}, {7, abi::PARAM_IS_HIDDEN, "Hidden"}, {8, abi::PARAM_IS_READONLY, "Meter"}};
  if (index >= 3) return false;
  info->id = ROWS[index].id;
  info->flags = ROWS[index].flags;
  std::strncpy(info->name, ROWS[index].name, sizeof info->name - 1);
  info->min_value = 0;
  info->max_value = 2;
  info->default_value = 1;
  return true;
}

bool param_value(const abi::Plugin* plugin, std::uint32_t id, double* value) {
  if (id != GAIN) return false;
  *value = static_cast<Gain&>(self(plugin)).gain;
  return true;
}

bool save(const abi::Plugin* plugin, const abi::OutputStream* stream) {
  char bytes[12];
  std::memcpy(bytes, MAGIC, 4);
  // Bytes 4 to 11 are the double as it lies in memory, so the state follows the machine's byte
  // order.
  std::memcpy(bytes + 4, &static_cast<Gain&>(self(plugin)).gain, 8);
  // Written in two pieces, as plugins do.
  return stream->write(stream, bytes, 4) == 4 && stream->write(stream, bytes + 4, 8) == 8;
}

bool load(const abi::Plugin* plugin, const abi::InputStream* stream) {
  // One byte more than a valid state, so that a longer stream shows itself: total then reaches 13
  // and is refused below. The loop also joins pieces when a read returns less than asked.
  char bytes[13];
  std::int64_t total = 0;
  while (total < 13) {
    const std::int64_t got = stream->read(stream, bytes + total, static_cast<std::uint64_t>(13 - total));
    if (got <= 0) break;
    total += got;
  }
  // The check comes before the copy, so a refused state leaves the gain as it was.
  if (total != 12 || std::memcmp(bytes, MAGIC, 4) != 0) return false;
  std::memcpy(&static_cast<Gain&>(self(plugin)).gain, bytes + 4, 8);
  return true;
}

const abi::PluginParams PARAMS{&param_count, &param_info, &param_value, nullptr, nullptr, nullptr};
const abi::PluginState STATE{&save, &load};

const void* extension(const abi::Plugin*, const char* id) {
  if (std::string_view(id) == abi::EXT_PARAMS) return &PARAMS;
  if (std::string_view(id) == abi::EXT_STATE) return &STATE;
  return nullptr;
}

// The second and third entries differ from "instrument" by a capital and by a trailing space, so
// an exact comparison matches neither.
const char* const FEATURES[] = {"audio-effect", "Instrument", "instrument ", nullptr};
const abi::PluginDescriptor GAIN_EFFECT = descriptor("harmalux.test.gain", "Test Gain", FEATURES);
const abi::PluginDescriptor* const DESCRIPTORS[] = {&GAIN_EFFECT};

const abi::Plugin* create(const abi::Host* host, const char* id) {
  if (std::string_view(id) != GAIN_EFFECT.id) return nullptr;
  Gain* effect = make<Gain>(&GAIN_EFFECT, host);
  effect->clap.process = &process;
  effect->clap.get_extension = &extension;
  return &effect->clap;
}

bool init(const char*) { return true; }

}  // namespace

TEST_PLUGIN_FACTORY(DESCRIPTORS, create)
TEST_PLUGIN_ENTRY(&init)
