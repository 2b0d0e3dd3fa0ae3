/*
 * Each function here acts on the calling thread alone, so a thread makes these calls itself.
 */
#include "base/thread.h"

#include <pthread.h>
#include <xmmintrin.h>

#include <string>

namespace harmalux {
namespace {
thread_local bool audio_thread = false;
}

void set_thread_name(std::string_view name) {
  // Linux refuses a name over 15 bytes outright, so an uncut one would set nothing.
  const std::string shortened(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

void enable_flush_denormals() {
  constexpr unsigned flush_to_zero = 0x8000;
  constexpr unsigned denormals_are_zero = 0x0040;
  _mm_setcsr(_mm_getcsr() | flush_to_zero | denormals_are_zero);
}

void mark_audio_thread(bool is_audio) { audio_thread = is_audio; }

bool is_audio_thread() { return audio_thread; }

}  // namespace harmalux
