#pragma once
// Start-up steps every program takes before anything else.

namespace harmalux {

// Ignores SIGPIPE (a closed pipe or socket becomes an error value, not a dead process) and marks
// every inherited descriptor above standard error close-on-exec, so children get only what they
// are handed.
void prepare_process();

// Kills every child process this one has (with the process group of a child that leads one, its
// helpers included) and waits for each, until none is left. For the end of a program whose own
// threads still own those children.
void end_children();

}  // namespace harmalux
