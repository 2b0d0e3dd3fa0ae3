#pragma once
// The hooks through which the engine reaches the app's main thread, and the program's scanner-child
// check.

#include <functional>

namespace harmalux_app {

using MainJob = std::move_only_function<void()>;
using MainRunner = std::function<void(MainJob)>;

// Posts a job to the main thread and returns at once. When the main thread cannot be reached any
// more, writes "[app] could not reach the main thread: {}" and drops the job unrun.
MainRunner make_main_runner();

// Installs the runner for plugin work on the main thread.
void install_main_runner();

// Started as a plugin-scanner child ("--scan-bundle", a kind, a bundle path), scans and ends the
// process with status 0; otherwise returns.
void run_scan_child_if_asked(int argc, const char* const* argv);

}  // namespace harmalux_app
