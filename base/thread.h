#pragma once
// Per-thread settings: names, the floating-point mode of real-time threads, the audio-thread mark.

#include <string_view>

namespace harmalux {

// Names the calling thread (at most 15 characters are kept).
void set_thread_name(std::string_view name);

// Flush-to-zero and denormals-are-zero for the calling thread, so silence never turns slow.
void enable_flush_denormals();

// The output callback marks its thread; code that must not wait there asks.
void mark_audio_thread(bool is_audio = true);
bool is_audio_thread();

}  // namespace harmalux
