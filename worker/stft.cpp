/*
 * Turns one channel into windowed spectra and back. The constructor builds the window and a pair
 * of FFTW plans, which copies of the object share; `forward` cuts the signal into overlapping
 * frames, mirrored at the ends, and `inverse` overlap-adds the frames and divides out the summed
 * squared windows. Each transform call allocates its own work buffers and only reads the plans,
 * while making and destroying plans goes through one process-wide lock.
 */
#include "worker/stft.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <mutex>

#include <fftw3.h>

namespace harmalux_ml::stft {
namespace {

// FFTW's planner is not reentrant.
std::mutex planner_lock;

// A buffer from FFTW's allocator, aligned as its plans expect.
template <typename T>
struct FftwBuffer {
  T* data;
  explicit FftwBuffer(std::size_t n) : data(static_cast<T*>(fftwf_malloc(n * sizeof(T)))) {}
  ~FftwBuffer() { fftwf_free(data); }
  FftwBuffer(const FftwBuffer&) = delete;
  FftwBuffer& operator=(const FftwBuffer&) = delete;
};
using RealBuffer = FftwBuffer<float>;
using ComplexBuffer = FftwBuffer<fftwf_complex>;

}  // namespace

struct Stft::Plans {
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
  // Destroying a plan touches the planner's shared state too, so it takes the same lock as
  // planning.
  ~Plans() {
    std::scoped_lock lock(planner_lock);
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
  }
};

namespace {

// Index i of the signal of n > 1 samples, mirrored into it without repeating the edge sample.
std::size_t mirrored(std::int64_t i, std::int64_t n) {
  if (i >= 0 && i < n) return static_cast<std::size_t>(i);
  // Mirroring repeats every 2n - 2 samples: with n = 5 the indices run 0 1 2 3 4 3 2 1, so -2
  // becomes remainder 6 and reads sample 2. With n = 1 the period would be zero and the remainder
  // undefined, so callers handle a single sample themselves.
  const std::int64_t period = 2 * n - 2;
  std::int64_t r = i % period;
  if (r < 0) r += period;
  return static_cast<std::size_t>(r < n ? r : period - r);
}

}  // namespace

void reflect_pad(std::span<const float> signal, std::int64_t start, std::int64_t end, std::vector<float>& out) {
  out.clear();
  if (end <= start || signal.empty()) return;
  const auto n = static_cast<std::int64_t>(signal.size());
  if (n == 1) {
    out.assign(static_cast<std::size_t>(end - start), signal[0]);
    return;
  }
  out.resize(static_cast<std::size_t>(end - start));
  float* at = out.data();
  std::int64_t i = start;
  // Three stretches: mirrored before the signal, copied straight from it, mirrored after it. For 5
  // samples read from -2 to 7 this gives 2 1, 0 1 2 3 4, 3 2. A range wholly to one side leaves
  // the other stretches empty.
  for (; i < std::min<std::int64_t>(end, 0); ++i) *at++ = signal[mirrored(i, n)];
  const std::int64_t inside = std::min(end, n);
  if (i < inside) {
    at = std::copy(signal.begin() + i, signal.begin() + inside, at);
    i = inside;
  }
  for (; i < end; ++i) *at++ = signal[mirrored(i, n)];
}

std::vector<float> reflect_pad(std::span<const float> signal, std::int64_t start, std::int64_t end) {
  std::vector<float> out;
  reflect_pad(signal, start, end, out);
  return out;
}

Stft::Stft(std::uint32_t n_fft, std::uint32_t hop, bool normalized)
    : n_fft_(n_fft), hop_(hop), normalized_(normalized), window_(n_fft) {
  for (std::uint32_t i = 0; i < n_fft; ++i) {
    // Dividing by n_fft rather than n_fft - 1 makes the window periodic: length 4 gives 0, 0.5, 1,
    // 0.5. The first weight is therefore zero.
    const float theta = static_cast<float>(i) * 6.2831855f / static_cast<float>(n_fft);
    window_[i] = 0.5f - 0.5f * std::cos(theta);
  }
  const int n = static_cast<int>(n_fft);
  // These buffers serve only for planning and are freed on return. The plans later run on other
  // arrays, which FFTW allows when their alignment matches, so those must come from `FftwBuffer`
  // as well.
  RealBuffer real(n_fft);
  ComplexBuffer bins(n_fft / 2 + 1);
  auto plans = std::make_shared<Plans>();
  std::scoped_lock lock(planner_lock);
  plans->forward = fftwf_plan_dft_r2c_1d(n, real.data, bins.data, FFTW_ESTIMATE);
  plans->inverse = fftwf_plan_dft_c2r_1d(n, bins.data, real.data, FFTW_ESTIMATE);
  plans_ = std::move(plans);
}

Spectrogram Stft::forward(std::span<const float> signal) const {
  Spectrogram out;
  forward(signal, out);
  return out;
}

void Stft::forward(std::span<const float> signal, Spectrogram& out) const {
  // The signal is centred by mirroring half a window past each end; only the frames that reach
  // past an end read through the mirror.
  const auto half = static_cast<std::int64_t>(n_fft_ / 2);
  const auto n = static_cast<std::int64_t>(signal.size());
  out.bins = n_fft_ / 2 + 1;
  // For an even n_fft this is n / hop + 1: 12 samples with n_fft 8 and hop 2 give 7 frames.
  out.frames = static_cast<std::uint32_t>(static_cast<std::size_t>(n + 2 * half - n_fft_) / hop_ + 1);
  out.values.resize(static_cast<std::size_t>(out.frames) * out.bins);
  const float scale = normalized_ ? 1.0f / std::sqrt(static_cast<float>(n_fft_)) : 1.0f;

  RealBuffer real(n_fft_);
  ComplexBuffer bins(out.bins);
  for (std::uint32_t f = 0; f < out.frames; ++f) {
    const std::int64_t first = static_cast<std::int64_t>(f) * hop_ - half;
    if (first >= 0 && first + n_fft_ <= n) {
      const float* frame = signal.data() + first;
      for (std::uint32_t j = 0; j < n_fft_; ++j) real.data[j] = frame[j] * window_[j];
    } else if (n == 1) {
      for (std::uint32_t j = 0; j < n_fft_; ++j) real.data[j] = signal[0] * window_[j];
    } else {
      for (std::uint32_t j = 0; j < n_fft_; ++j) real.data[j] = signal[mirrored(first + j, n)] * window_[j];
    }
    fftwf_execute_dft_r2c(plans_->forward, real.data, bins.data);
    std::complex<float>* row = out.values.data() + static_cast<std::size_t>(f) * out.bins;
    for (std::uint32_t k = 0; k < out.bins; ++k) row[k] = {bins.data[k][0] * scale, bins.data[k][1] * scale};
  }
}

std::vector<float> Stft::inverse(const Spectrogram& spectrogram, std::size_t length) const {
  std::vector<float> out(length);
  inverse(spectrogram, out);
  return out;
}

void Stft::inverse(const Spectrogram& spectrogram, std::span<float> out) const {
  assert(spectrogram.bins == n_fft_ / 2 + 1 && spectrogram.frames > 0);
  // Overlap-add straight into the output, which starts half a window into the frames; what lies
  // outside it is never needed.
  const std::uint32_t bin_count = spectrogram.bins;
  const std::size_t offset = n_fft_ / 2;
  const std::size_t total = n_fft_ + static_cast<std::size_t>(hop_) * (spectrogram.frames - 1);
  // Frames reach `total` samples, the first `offset` of which precede the output. With n_fft 8,
  // hop 2 and 5 frames, total is 16 and at most 12 samples are covered; a longer output keeps
  // zeros after them.
  const std::size_t covered = total > offset ? std::min(out.size(), total - offset) : 0;
  std::fill(out.begin(), out.end(), 0.0f);
  // FFTW scales neither direction, so a round trip multiplies by n_fft. The square root also
  // undoes the scale `forward` applies when normalized.
  const float factor = (normalized_ ? std::sqrt(static_cast<float>(n_fft_)) : 1.0f) / static_cast<float>(n_fft_);

  RealBuffer real(n_fft_);
  ComplexBuffer bins(bin_count);
  for (std::uint32_t t = 0; t < spectrogram.frames; ++t) {
    const std::size_t start = static_cast<std::size_t>(t) * hop_;
    // Samples start .. start + n_fft - 1 of the frames; of them, those from `offset` to `offset + covered`.
    const std::size_t from = std::max(start, offset);
    const std::size_t to = std::min(start + n_fft_, offset + covered);
    if (from >= to) continue;
    const std::complex<float>* row = spectrogram.values.data() + static_cast<std::size_t>(t) * bin_count;
    // Copied for every frame because the complex-to-real transform may overwrite its input, and
    // the spectrogram must stay intact.
    for (std::uint32_t k = 0; k < bin_count; ++k) {
      bins.data[k][0] = row[k].real();
      bins.data[k][1] = row[k].imag();
    }
    // For an even n_fft, the first and last bins of a real signal's spectrum have no imaginary
    // part, so whatever the caller left there is dropped.
    bins.data[0][1] = 0.0f;
    bins.data[bin_count - 1][1] = 0.0f;
    fftwf_execute_dft_c2r(plans_->inverse, bins.data, real.data);
    for (std::size_t k = from; k < to; ++k) {
      const std::size_t j = k - start;
      out[k - offset] += real.data[j] * factor * window_[j];
    }
  }

  // Divided by the squared windows that overlap each sample, summed in the same frame order.
  for (std::size_t i = 0; i < covered; ++i) {
    const std::size_t k = i + offset;
    const std::size_t last = std::min<std::size_t>(k / hop_, spectrogram.frames - 1);
    // The first frame still reaching k. With n_fft 8 and hop 2, k = 9 gives frames 1 to 4, since
    // frame 0 ends at 7.
    const std::size_t first = k >= n_fft_ ? (k - n_fft_) / hop_ + 1 : 0;
    float weight = 0.0f;
    for (std::size_t t = first; t <= last; ++t) {
      const float w = window_[k - t * hop_];
      weight += w * w;
    }
    // Where the windows sum to almost nothing, as under the zero first weight alone, division
    // would blow up, so the sample becomes silence.
    out[i] = weight > 1e-11f ? out[i] / weight : 0.0f;
  }
}

}  // namespace harmalux_ml::stft
