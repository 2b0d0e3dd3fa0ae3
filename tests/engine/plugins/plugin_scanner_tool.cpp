// Stands in for the app's entry in tests: started as a scanner child it examines one bundle;
// started with "--list" it lists the installed plugins as the engine's start-up scan does and
// prints them as one JSON line; with "--upgrade-then-list" it first replaces its own program file
// by rename, as an upgrade does. HARMALUX_TEST_SCAN_LOG names a file that gets one line per
// scanner child, so tests can count them.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/process.h"
#include "engine/plugins/isolated/isolated_scan.h"
#include "engine/plugins/native_plugin.h"

int main(int argc, char** argv) {
  harmalux::prepare_process();
  if (const char* log = std::getenv("HARMALUX_TEST_SCAN_LOG"); log != nullptr && argc == 4) {
    std::ofstream(log, std::ios::app) << argv[3] << '\n';
  }
  native_engine::plugins::isolated::run_scan_child_if_asked(argc, argv);
  if (argc == 2 && std::string_view(argv[1]) == "--upgrade-then-list") {
    const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe");
    std::filesystem::copy_file(own, own.string() + ".new");
    std::filesystem::rename(own.string() + ".new", own);
  }
  if (argc == 2 && (std::string_view(argv[1]) == "--list" || std::string_view(argv[1]) == "--upgrade-then-list")) {
    std::puts(native_engine::plugins::plugin_list_json(native_engine::plugins::scan()).c_str());
    return 0;
  }
  std::fputs("usage: harmalux_test_scanner --list | --scan-bundle KIND BUNDLE\n", stderr);
  return 2;
}
