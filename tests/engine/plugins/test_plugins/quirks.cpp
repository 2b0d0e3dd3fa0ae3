// Plugins that stretch the host: one without a descriptor, one whose init fails, one that refuses to
// start processing at first (and logs every block it gets), one without a process function.
#include "plugin_kit.h"

namespace {

using namespace test_plugin;

// Gives the host four plugins that each depart from the usual in one way, picked by id in create.
// make supplies a working record, and create then spoils or replaces the part in question. The
// slow starter counts its refusals in the instance, so each new instance begins with two again.
struct Quirk : Instance {
  int refusals_left = 2;
};

bool start_slowly(const abi::Plugin* plugin) {
  Quirk& quirk = static_cast<Quirk&>(self(plugin));
  // The first two calls are refused and the third succeeds. The count is not reset, so a later
  // restart of the same instance succeeds at once.
  if (quirk.refusals_left > 0) {
    --quirk.refusals_left;
    log("refused to start");
    return false;
  }
  return true;
}

// Logs "block steady frames params notes" and doubles its input.
std::int32_t process_logged(const abi::Plugin*, const abi::Process* block) {
  int params = 0;
  int notes = 0;
  each_event(block, [&](const abi::EventNote&) { ++notes; }, [&](const abi::EventParamValue&) { ++params; });
  // With steady time 512, 64 frames, one parameter change, two notes and one input, the line is
  // "block 512 64 1 2 inputs=1".
  log("block " + std::to_string(block->steady_time) + " " + std::to_string(block->frames_count) + " " +
      std::to_string(params) + " " + std::to_string(notes) + " inputs=" + std::to_string(block->audio_inputs_count));
  for (std::uint32_t c = 0; c < 2; ++c) {
    for (std::uint32_t i = 0; i < block->frames_count; ++i) {
      // Each sample is read before its own place is written, so input and output may share a
      // buffer.
      block->audio_outputs[0].data32[c][i] = 2 * block->audio_inputs[0].data32[c][i];
    }
  }
  return 1;
}

bool init_fails(const abi::Plugin*) { return false; }

const char* const FEATURES[] = {"audio-effect", nullptr};
const abi::PluginDescriptor NO_DESCRIPTOR = descriptor("harmalux.test.nodesc", "No Descriptor", FEATURES);
const abi::PluginDescriptor INIT_FAILS = descriptor("harmalux.test.initfails", "Init Fails", FEATURES);
const abi::PluginDescriptor SLOW_START = descriptor("harmalux.test.slowstart", "Slow Start", FEATURES);
const abi::PluginDescriptor NO_PROCESS = descriptor("harmalux.test.noprocess", "No Process", FEATURES);
const abi::PluginDescriptor* const DESCRIPTORS[] = {&NO_DESCRIPTOR, &INIT_FAILS, &SLOW_START, &NO_PROCESS};

const abi::Plugin* create(const abi::Host* host, const char* id_text) {
  const std::string_view id = id_text;
  // NO_PROCESS has no branch of its own below: it is the record as make leaves it, whose process
  // function is null.
  for (const abi::PluginDescriptor* known : DESCRIPTORS) {
    if (id != known->id) continue;
    Quirk* quirk = make<Quirk>(known, host);
    if (known == &NO_DESCRIPTOR) {
      // Cleared only after make has used the descriptor for the id, so the log can still name this
      // instance.
      quirk->clap.desc = nullptr;
      quirk->id = known->id;
    }
    // Replaces the default that answers true.
    if (known == &INIT_FAILS) quirk->clap.init = &init_fails;
    if (known == &SLOW_START) {
      quirk->clap.start_processing = &start_slowly;
      quirk->clap.process = &process_logged;
    }
    return &quirk->clap;
  }
  return nullptr;
}

bool init(const char*) { return true; }

}  // namespace

TEST_PLUGIN_FACTORY(DESCRIPTORS, create)
TEST_PLUGIN_ENTRY(&init)
