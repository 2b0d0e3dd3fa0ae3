// An instrument whose sound is easy to measure: while a key is held it outputs a constant level of
// half the latest note's velocity on both channels. Built with SLOW_START, it is another plugin that
// takes seconds to start, as large sampled instruments do.
#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "plugin_kit.h"

namespace {

using namespace test_plugin;

struct Tone : Instance {
  std::array<bool, 128> held{};
  float level = 0;
  // What the thread check said in the first block, logged later: process itself never allocates.
  bool processed = false;
  bool main_in_process = false;
  bool audio_in_process = false;
  std::uint32_t inputs = 0;
};

std::int32_t process(const abi::Plugin* plugin, const abi::Process* block) {
  Tone& tone = static_cast<Tone&>(self(plugin));
  if (!tone.processed) {
    tone.processed = true;
    const abi::HostThreadCheck* check = tone.thread_check();
    tone.main_in_process = check->is_main_thread(tone.host);
    tone.audio_in_process = check->is_audio_thread(tone.host);
    tone.inputs = block->audio_inputs_count;
  }
  each_event(
      block,
      [&](const abi::EventNote& note) {
        if (note.key < 0 || note.key > 127) return;
        const bool on = note.header.type == abi::EVENT_NOTE_ON;
        tone.held[static_cast<std::size_t>(note.key)] = on;
        if (on) tone.level = static_cast<float>(note.velocity) * 0.5f;
      },
      [](const abi::EventParamValue&) {});
  const bool sounding = std::ranges::any_of(tone.held, [](bool held) { return held; });
  for (std::uint32_t c = 0; c < 2; ++c) {
    std::fill_n(block->audio_outputs[0].data32[c], block->frames_count, sounding ? tone.level : 0.0f);
  }
  return 1;
}

void stop_processing(const abi::Plugin* plugin) {
  const Tone& tone = static_cast<Tone&>(self(plugin));
  log("process main=" + std::to_string(tone.main_in_process) + " audio=" + std::to_string(tone.audio_in_process) +
      " inputs=" + std::to_string(tone.inputs));
  log("stop " + tone.threads());
}

const char* const FEATURES[] = {"instrument", "synthesizer", nullptr};
#ifdef SLOW_START
const abi::PluginDescriptor TONE = descriptor("harmalux.test.slow", "Test Slow Tone", FEATURES);
#else
const abi::PluginDescriptor TONE = descriptor("harmalux.test.tone", "Test Tone", FEATURES);
#endif
const abi::PluginDescriptor* const DESCRIPTORS[] = {&TONE};

const abi::Plugin* create(const abi::Host* host, const char* id) {
  if (std::string_view(id) != TONE.id) return nullptr;
#ifdef SLOW_START
  std::this_thread::sleep_for(std::chrono::seconds(3));
#endif
  Tone* tone = make<Tone>(&TONE, host);
  tone->clap.process = &process;
  tone->clap.stop_processing = &stop_processing;
  log("create " + tone->threads());
  return &tone->clap;
}

bool init(const char*) { return true; }

}  // namespace

TEST_PLUGIN_FACTORY(DESCRIPTORS, create)
TEST_PLUGIN_ENTRY(&init)
