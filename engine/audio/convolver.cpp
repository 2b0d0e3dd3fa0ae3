#include "engine/audio/convolver.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace native_engine::dsp {
namespace {

constexpr std::size_t B = Convolver::block_size;
constexpr std::size_t N = Convolver::fft_size;

// FFTW's planner is not thread-safe; every plan made or destroyed in this process goes through it.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct FftwFree {
  void operator()(float* p) const { fftwf_free(p); }
};
using Floats = std::unique_ptr<float[], FftwFree>;

// Zeroed, and aligned the way FFTW planned for, so any 512-float offset can be transformed.
Floats zeroed_floats(std::size_t count) {
  auto* p = static_cast<float*>(fftwf_malloc(sizeof(float) * std::max<std::size_t>(count, 1)));
  if (p == nullptr) throw std::bad_alloc();
  std::fill_n(p, count, 0.0f);
  return Floats(p);
}

// Split-complex spectra: real parts and imaginary parts in two arrays, so the multiply-adds vectorise.
struct Spectra {
  Floats re;
  Floats im;
  explicit Spectra(std::size_t count) : re(zeroed_floats(count * N)), im(zeroed_floats(count * N)) {}
  float* re_at(std::size_t slot) const { return re.get() + slot * N; }
  float* im_at(std::size_t slot) const { return im.get() + slot * N; }
};

// Every spectrum here is of a real signal, so bins above N/2 mirror those below (conjugated): the
// multiply-adds work on the lower 257 bins and the upper half is mirrored before the inverse,
// which halves the work and memory traffic of long impulses.
constexpr std::size_t HALF = N / 2 + 1;

void multiply_add(const float* __restrict xr, const float* __restrict xi, const float* __restrict hr,
                  const float* __restrict hi, float* __restrict ar, float* __restrict ai) {
  for (std::size_t k = 0; k < HALF; ++k) {
    ar[k] += xr[k] * hr[k] - xi[k] * hi[k];
    ai[k] += xr[k] * hi[k] + xi[k] * hr[k];
  }
}

struct Channel {
  Spectra partitions;
  Spectra history;
  Spectra accumulator{1};
  Floats window = zeroed_floats(N);
  Floats output = zeroed_floats(B);
  Channel(std::size_t p) : partitions(p), history(p) {}
};

}  // namespace

struct Convolver::State {
  std::size_t count;  // P
  std::array<Channel, 2> channels;
  // Transforms run in place on this one buffer only: FFTW's split plans are tied to the arrays they
  // were made for. The inverse is the forward transform with real and imaginary parts swapped;
  // both are unnormalised.
  Spectra work{1};
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
  std::size_t position = 0;
  std::size_t index = 0;
  std::size_t next_older = 1;
  std::size_t older_per_sample;

  explicit State(std::size_t p)
      : count(p), channels{Channel(p), Channel(p)}, older_per_sample((p - 1 + B - 2) / (B - 1)) {
    fftwf_iodim dim{static_cast<int>(N), 1, 1};
    float* re = work.re.get();
    float* im = work.im.get();
    std::scoped_lock lock(planner_mutex());
    forward = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, re, im, re, im, FFTW_ESTIMATE);
    inverse = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, im, re, im, re, FFTW_ESTIMATE);
    if (forward == nullptr || inverse == nullptr) {
      destroy_plans();
      throw std::bad_alloc();
    }
  }

  ~State() {
    std::scoped_lock lock(planner_mutex());
    destroy_plans();
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void destroy_plans() {
    if (forward != nullptr) fftwf_destroy_plan(forward);
    if (inverse != nullptr) fftwf_destroy_plan(inverse);
  }

  // Transforms the real signal at work.re (work.im is cleared) into re/im.
  void transform_real(float* re, float* im) {
    std::fill_n(work.im.get(), N, 0.0f);
    fftwf_execute(forward);
    std::copy_n(work.re.get(), N, re);
    std::copy_n(work.im.get(), N, im);
  }
};

Convolver::Convolver(std::span<const float> left, std::span<const float> right, float gain) {
  const auto blocks = [](std::size_t n) { return (n + B - 1) / B; };
  const std::size_t p = std::max({blocks(left.size()), blocks(right.size()), std::size_t{1}});
  state_ = std::make_unique<State>(p);
  const std::array<std::span<const float>, 2> impulse{left, right};
  for (std::size_t c = 0; c < 2; ++c) {
    Spectra& parts = state_->channels[c].partitions;
    for (std::size_t i = 0; i < p; ++i) {
      float* work = state_->work.re.get();
      std::fill_n(work, N, 0.0f);
      for (std::size_t m = 0; m < B && i * B + m < impulse[c].size(); ++m) {
        work[m] = impulse[c][i * B + m] * gain;
      }
      state_->transform_real(parts.re_at(i), parts.im_at(i));
    }
  }
}

Convolver::~Convolver() = default;
Convolver::Convolver(Convolver&&) noexcept = default;
Convolver& Convolver::operator=(Convolver&&) noexcept = default;

std::size_t Convolver::partitions() const { return state_->count; }

std::pair<float, float> Convolver::step(float left, float right) {
  State& s = *state_;
  const std::pair<float, float> out{s.channels[0].output[s.index], s.channels[1].output[s.index]};
  s.channels[0].window[B + s.index] = left;
  s.channels[1].window[B + s.index] = right;
  s.index += 1;
  if (s.index == B) {
    s.index = 0;
    run_block();
  } else {
    accumulate_older(s.older_per_sample);
  }
  return out;
}

void Convolver::run_block() {
  State& s = *state_;
  accumulate_older(s.count);
  s.position = (s.position + 1) % s.count;
  float* pr = s.work.re.get();
  float* pi = s.work.im.get();
  for (Channel& ch : s.channels) {
    float* xr = ch.history.re_at(s.position);
    float* xi = ch.history.im_at(s.position);
    std::copy_n(ch.window.get(), N, pr);
    s.transform_real(xr, xi);
    float* ar = ch.accumulator.re.get();
    float* ai = ch.accumulator.im.get();
    std::copy_n(ar, N, pr);
    std::copy_n(ai, N, pi);
    multiply_add(xr, xi, ch.partitions.re_at(0), ch.partitions.im_at(0), pr, pi);
    std::fill_n(ar, HALF, 0.0f);
    std::fill_n(ai, HALF, 0.0f);
    for (std::size_t k = 1; k < N / 2; ++k) {
      pr[N - k] = pr[k];
      pi[N - k] = -pi[k];
    }
    fftwf_execute(s.inverse);
    for (std::size_t j = 0; j < B; ++j) ch.output[j] = pr[B + j] / static_cast<float>(N);
    std::copy_n(ch.window.get() + B, B, ch.window.get());
  }
  s.next_older = 1;
}

void Convolver::accumulate_older(std::size_t count) {
  State& s = *state_;
  const std::size_t last = std::min(s.count, s.next_older + count);
  for (std::size_t i = s.next_older; i < last; ++i) {
    const std::size_t slot = (s.count + s.position - i + 1) % s.count;
    for (Channel& ch : s.channels) {
      multiply_add(ch.history.re_at(slot), ch.history.im_at(slot), ch.partitions.re_at(i),
                   ch.partitions.im_at(i), ch.accumulator.re.get(), ch.accumulator.im.get());
    }
  }
  s.next_older = last;
}

}  // namespace native_engine::dsp
