#pragma once
// What the host hands each plugin instance: its name and version, and the one host extension it
// offers, the thread check.

#include <memory>
#include <string>

#include "base/site.h"
#include "engine/plugins/clap/clap_abi.h"

namespace native_engine::plugins::clap {

// One per plugin instance, at a fixed address for as long as the instance exists.
struct Host {
  std::string name = "Harmalux";
  std::string vendor = "Harmalux";
  std::string url = harmalux::site_base();
  std::string version = "0.1.0";
  abi::Host clap{};
};

std::unique_ptr<Host> make_host();

// Set only while this host calls a plugin's start_processing, process or stop_processing on the
// thread; what the thread check answers.
extern thread_local bool AUDIO_THREAD;

extern const abi::HostThreadCheck THREAD_CHECK;

const void* host_extension(const abi::Host* host, const char* name);
void host_nothing(const abi::Host* host);
bool is_main_thread(const abi::Host* host);
bool is_audio_thread(const abi::Host* host);

// Sets AUDIO_THREAD for one call into the plugin.
class AudioThreadCall {
 public:
  AudioThreadCall() { AUDIO_THREAD = true; }
  ~AudioThreadCall() { AUDIO_THREAD = false; }
  AudioThreadCall(const AudioThreadCall&) = delete;
  AudioThreadCall& operator=(const AudioThreadCall&) = delete;
};

}  // namespace native_engine::plugins::clap
