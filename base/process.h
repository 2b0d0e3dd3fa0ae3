#pragma once
// Start-up steps every program takes before anything else.

namespace harmalux {

// Ignores SIGPIPE (a closed pipe or socket becomes an error value, not a dead process) and marks
// every inherited descriptor above standard error close-on-exec, so children get only what they
// are handed.
void prepare_process();

}  // namespace harmalux
