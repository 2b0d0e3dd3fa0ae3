// STAND-INS until plugin hosting is in this build. Wire the real ones here:
//   run_scan_child_if_asked -> native_engine::plugins::isolated::run_scan_child_if_asked(argc, argv)
//   install_main_runner     -> native_engine::plugins::set_main_runner(make_main_runner())
#include "app/engine_hooks.h"

namespace harmalux_app {

void run_scan_child_if_asked(int, const char* const*) {}

void install_main_runner() { (void)make_main_runner(); }

}  // namespace harmalux_app
