#include "engine/plugins/clap/clap_host.h"

#include <string_view>

#include "engine/plugins/main_thread.h"

namespace native_engine::plugins::clap {

thread_local bool AUDIO_THREAD = false;

const abi::HostThreadCheck THREAD_CHECK{&is_main_thread, &is_audio_thread};

std::unique_ptr<Host> make_host() {
  auto host = std::make_unique<Host>();
  host->clap = abi::Host{abi::VERSION,         nullptr,         host->name.c_str(), host->vendor.c_str(),
                         host->url.c_str(),    host->version.c_str(), &host_extension, &host_nothing,
                         &host_nothing,        &host_nothing};
  return host;
}

const void* host_extension(const abi::Host*, const char* name) {
  if (name != nullptr && std::string_view(name) == abi::EXT_THREAD_CHECK) return &THREAD_CHECK;
  return nullptr;
}

// Restart and process requests are ignored, and a plugin's on_main_thread is never called.
void host_nothing(const abi::Host*) {}

// Without a runner (the scanner child) every thread but the one inside process counts as main.
bool is_main_thread(const abi::Host*) { return has_main_runner() ? plugins::is_main_thread() : !AUDIO_THREAD; }

bool is_audio_thread(const abi::Host*) { return AUDIO_THREAD; }

}  // namespace native_engine::plugins::clap
