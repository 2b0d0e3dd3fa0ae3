// A bundle that misbehaves as soon as its library is started, chosen when built: it crashes, hangs,
// or prints garbage around the scanner's answer (what kind is read from HARMALUX_TEST_GARBAGE).
#include <signal.h>

#include <cstdlib>

#include "plugin_kit.h"

namespace {

using namespace test_plugin;

const char* const FEATURES[] = {"audio-effect", nullptr};
const abi::PluginDescriptor LOUD = descriptor("harmalux.test.loud", "Loud", FEATURES);
const abi::PluginDescriptor* const DESCRIPTORS[] = {&LOUD};

const abi::Plugin* create(const abi::Host*, const char*) { return nullptr; }

[[maybe_unused]] void say(std::string_view bytes) { static_cast<void>(::write(STDOUT_FILENO, bytes.data(), bytes.size())); }

bool init(const char*) {
#if defined(MISBEHAVE_CRASH)
  ::raise(SIGSEGV);
#elif defined(MISBEHAVE_HANG)
  while (true) ::pause();
#else
  const char* kind = std::getenv("HARMALUX_TEST_GARBAGE");
  const std::string_view garbage = kind ? kind : "";
  if (garbage == "before") say("loading…\n[plugins are fun\n  [indented]\n");
  if (garbage == "invalid") say("\xff\xfe not text\n");
  // Printed after the scanner's answer, when the process ends.
  if (garbage == "after-text") std::atexit([] { say("goodbye\n"); });
  if (garbage == "after-bracket") std::atexit([] { say("[not json\n"); });
#endif
  return true;
}

}  // namespace

TEST_PLUGIN_FACTORY(DESCRIPTORS, create)
TEST_PLUGIN_ENTRY(&init)
