// A module that cannot be used, chosen when built: its entry refuses, it has no GetPluginFactory, or
// that gives no factory. It writes "entry" and "exit" to the file named by HARMALUX_TEST_MODULE_LOG
// as its ModuleEntry and ModuleExit run (the module is closed right after, log and all).
#include <cstdlib>
#include <fstream>

#include "vst3_kit.h"

namespace {

void note(const char* what) {
  if (const char* file = std::getenv("HARMALUX_TEST_MODULE_LOG")) std::ofstream(file, std::ios::app) << what << '\n';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool ModuleEntry(void*) {
  note("entry");
#if defined(BROKEN_ENTRY_REFUSES)
  return false;
#else
  return true;
#endif
}

extern "C" __attribute__((visibility("default"))) bool ModuleExit() {
  note("exit");
  return true;
}

#if !defined(BROKEN_NO_FACTORY)
extern "C" __attribute__((visibility("default"))) native_engine::plugins::vst3::abi::IPluginFactory* GetPluginFactory() {
  return nullptr;
}
#endif
