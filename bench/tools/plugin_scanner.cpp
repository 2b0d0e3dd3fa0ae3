// The scanner child for the plugin benchmarks (the app's entry plays this part in the product).
// Usage: plugin_scanner --scan-bundle KIND BUNDLE

#include <cstdio>

#include "base/process.h"
#include "engine/plugins/isolated/isolated_scan.h"

int main(int argc, char** argv) {
  harmalux::prepare_process();
  native_engine::plugins::isolated::run_scan_child_if_asked(argc, argv);
  std::fputs("usage: plugin_scanner --scan-bundle KIND BUNDLE\n", stderr);
  return 2;
}
