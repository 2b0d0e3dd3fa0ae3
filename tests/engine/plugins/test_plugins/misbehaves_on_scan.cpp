// A bundle that misbehaves as soon as its library is started, chosen when built: it crashes, hangs,
// starts a helper that keeps the scanner's output open (its id written to the file named by
// HARMALUX_TEST_HELPER_PID; with HARMALUX_TEST_HELPER_HANG set, it then hangs), crashes in a static destructor when the process ends, or prints
// garbage before the scanner's answer (what kind is read from HARMALUX_TEST_GARBAGE).
#include <signal.h>
#include <spawn.h>

#include <cstdlib>
#include <fstream>

#include "plugin_kit.h"

namespace {

using namespace test_plugin;

const char* const FEATURES[] = {"audio-effect", nullptr};
const abi::PluginDescriptor LOUD = descriptor("harmalux.test.loud", "Loud", FEATURES);
const abi::PluginDescriptor* const DESCRIPTORS[] = {&LOUD};

const abi::Plugin* create(const abi::Host*, const char*) { return nullptr; }

#if defined(MISBEHAVE_EXIT_CRASH)
// Ends the process with a crash if its static destructors run.
struct CrashOnExit {
  ~CrashOnExit() { ::raise(SIGSEGV); }
} crash_on_exit;
#endif

[[maybe_unused]] void say(std::string_view bytes) { static_cast<void>(::write(STDOUT_FILENO, bytes.data(), bytes.size())); }

bool init(const char*) {
#if defined(MISBEHAVE_CRASH)
  ::raise(SIGSEGV);
#elif defined(MISBEHAVE_HANG)
  while (true) ::pause();
#elif defined(MISBEHAVE_HELPER)
  const char* argv[] = {"sleep", "3600", nullptr};
  pid_t helper = 0;
  if (::posix_spawnp(&helper, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  if (const char* file = std::getenv("HARMALUX_TEST_HELPER_PID")) std::ofstream(file) << helper;
  if (std::getenv("HARMALUX_TEST_HELPER_HANG") != nullptr) {
    while (true) ::pause();
  }
#elif !defined(MISBEHAVE_EXIT_CRASH)
  const char* kind = std::getenv("HARMALUX_TEST_GARBAGE");
  const std::string_view garbage = kind ? kind : "";
  if (garbage == "before") say("loading…\n[plugins are fun\n  [indented]\n");
  if (garbage == "invalid") say("\xff\xfe not text\n");
  // The scanner's answer then continues this line, which is no longer JSON.
  if (garbage == "unterminated") say("[broken");
#endif
  return true;
}

}  // namespace

TEST_PLUGIN_FACTORY(DESCRIPTORS, create)
TEST_PLUGIN_ENTRY(&init)
