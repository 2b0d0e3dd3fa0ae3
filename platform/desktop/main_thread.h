#pragma once
// Hands work to the GTK main thread from any thread, without waiting for it to run.

#include <expected>
#include <functional>
#include <string>

namespace native_engine::platform {

using MainTask = std::move_only_function<void()>;

// Queues the task to run once on the main thread, in order of posting, whenever its loop turns
// (before the application runs, a task waits for it). Fails, dropping the task unrun, once the main
// loop has ended, so a caller waiting for the task's result is woken instead of left waiting.
std::expected<void, std::string> post_to_main(MainTask task);

// Marks the main loop as ended: tasks still queued are dropped unrun and later posts fail. Called
// when the application shuts down.
void close_main_queue();

}  // namespace native_engine::platform
