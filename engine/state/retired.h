#pragma once
// Players and note lists that the output callback handed back are freed on a thread that may block
// (releasing a plugin waits for the main thread), never on the server's I/O threads.

#include <functional>

#include "base/spsc_ring.h"
#include "engine/project/project_update.h"

namespace native_engine::state {

// Runs a task on a thread that may block.
using Post = std::function<void(std::function<void()>)>;

// Takes every item off the retired ring and has them freed on the blocking executor. Returns how
// many it took.
std::size_t free_retired(harmalux::RingConsumer<project::Retired>& ring, const Post& blocking);

}  // namespace native_engine::state
