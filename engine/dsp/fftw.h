#pragma once
// FFTW's memory and plans, shared by every transform of the engine. FFTW's planner is not
// thread-safe: every plan made or destroyed in this process goes through planner_mutex().

#include <cstddef>
#include <memory>
#include <mutex>

struct fftwf_plan_s;

namespace native_engine::dsp {

std::mutex& planner_mutex();

struct FftwFree {
  void operator()(float* p) const;
};
using Floats = std::unique_ptr<float[], FftwFree>;

// Zeroed, and aligned the way FFTW plans for; throws std::bad_alloc when memory runs out.
Floats zeroed_floats(std::size_t count);

// Destroys the plan under the planner's lock.
struct PlanFree {
  void operator()(fftwf_plan_s* p) const;
};
using Plan = std::unique_ptr<fftwf_plan_s, PlanFree>;

}  // namespace native_engine::dsp
