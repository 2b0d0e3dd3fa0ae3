/*
 * Hands out zeroed FFTW buffers and the deleters that give buffers and plans back, destroying
 * plans under one process-wide lock.
 */
#include "engine/dsp/fftw.h"

#include <fftw3.h>

#include <algorithm>
#include <new>

namespace native_engine::dsp {

std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

void FftwFree::operator()(float* p) const { fftwf_free(p); }

Floats zeroed_floats(std::size_t count) {
  // Asks for at least one float, so that null means failure even when count is 0.
  auto* p = static_cast<float*>(fftwf_malloc(sizeof(float) * std::max<std::size_t>(count, 1)));
  if (p == nullptr) throw std::bad_alloc();
  std::fill_n(p, count, 0.0f);
  return Floats(p);
}

void PlanFree::operator()(fftwf_plan_s* p) const {
  std::scoped_lock lock(planner_mutex());
  fftwf_destroy_plan(p);
}

}  // namespace native_engine::dsp
