#include "worker/stft.h"

#include <cassert>
#include <cmath>
#include <cstring>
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
  ~Plans() {
    std::scoped_lock lock(planner_lock);
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
  }
};

std::vector<float> reflect_pad(std::span<const float> signal, std::int64_t start, std::int64_t end) {
  std::vector<float> out;
  if (end <= start || signal.empty()) return out;
  out.reserve(static_cast<std::size_t>(end - start));
  const auto n = static_cast<std::int64_t>(signal.size());
  if (n == 1) {
    out.assign(static_cast<std::size_t>(end - start), signal[0]);
    return out;
  }
  const std::int64_t period = 2 * n - 2;
  for (std::int64_t i = start; i < end; ++i) {
    if (i >= 0 && i < n) {
      out.push_back(signal[static_cast<std::size_t>(i)]);
      continue;
    }
    std::int64_t r = i % period;
    if (r < 0) r += period;
    out.push_back(signal[static_cast<std::size_t>(r < n ? r : period - r)]);
  }
  return out;
}

Stft::Stft(std::uint32_t n_fft, std::uint32_t hop, bool normalized)
    : n_fft_(n_fft), hop_(hop), normalized_(normalized), window_(n_fft) {
  for (std::uint32_t i = 0; i < n_fft; ++i) {
    const float theta = static_cast<float>(i) * 6.2831855f / static_cast<float>(n_fft);
    window_[i] = 0.5f - 0.5f * std::cos(theta);
  }
  const int n = static_cast<int>(n_fft);
  RealBuffer real(n_fft);
  ComplexBuffer bins(n_fft / 2 + 1);
  auto plans = std::make_shared<Plans>();
  std::scoped_lock lock(planner_lock);
  plans->forward = fftwf_plan_dft_r2c_1d(n, real.data, bins.data, FFTW_ESTIMATE);
  plans->inverse = fftwf_plan_dft_c2r_1d(n, bins.data, real.data, FFTW_ESTIMATE);
  plans_ = std::move(plans);
}

Spectrogram Stft::forward(std::span<const float> signal) const {
  const auto half = static_cast<std::int64_t>(n_fft_ / 2);
  const std::vector<float> padded =
      reflect_pad(signal, -half, static_cast<std::int64_t>(signal.size()) + half);
  Spectrogram out;
  out.bins = n_fft_ / 2 + 1;
  out.frames = static_cast<std::uint32_t>((padded.size() - n_fft_) / hop_ + 1);
  out.values.resize(static_cast<std::size_t>(out.frames) * out.bins);
  const float scale = normalized_ ? 1.0f / std::sqrt(static_cast<float>(n_fft_)) : 1.0f;

  RealBuffer real(n_fft_);
  ComplexBuffer bins(out.bins);
  for (std::uint32_t f = 0; f < out.frames; ++f) {
    const float* frame = padded.data() + static_cast<std::size_t>(f) * hop_;
    for (std::uint32_t j = 0; j < n_fft_; ++j) real.data[j] = frame[j] * window_[j];
    fftwf_execute_dft_r2c(plans_->forward, real.data, bins.data);
    std::complex<float>* row = out.values.data() + static_cast<std::size_t>(f) * out.bins;
    for (std::uint32_t k = 0; k < out.bins; ++k) row[k] = {bins.data[k][0] * scale, bins.data[k][1] * scale};
  }
  return out;
}

std::vector<float> Stft::inverse(const Spectrogram& spectrogram, std::size_t length) const {
  assert(spectrogram.bins == n_fft_ / 2 + 1 && spectrogram.frames > 0);
  const std::uint32_t bin_count = spectrogram.bins;
  const std::size_t total = n_fft_ + static_cast<std::size_t>(hop_) * (spectrogram.frames - 1);
  std::vector<float> sum(total, 0.0f);
  std::vector<float> window_sum(total, 0.0f);
  const float factor = (normalized_ ? std::sqrt(static_cast<float>(n_fft_)) : 1.0f) / static_cast<float>(n_fft_);

  RealBuffer real(n_fft_);
  ComplexBuffer bins(bin_count);
  for (std::uint32_t t = 0; t < spectrogram.frames; ++t) {
    const std::complex<float>* row = spectrogram.values.data() + static_cast<std::size_t>(t) * bin_count;
    for (std::uint32_t k = 0; k < bin_count; ++k) {
      bins.data[k][0] = row[k].real();
      bins.data[k][1] = row[k].imag();
    }
    bins.data[0][1] = 0.0f;
    bins.data[bin_count - 1][1] = 0.0f;
    fftwf_execute_dft_c2r(plans_->inverse, bins.data, real.data);
    float* at = sum.data() + static_cast<std::size_t>(t) * hop_;
    float* weight = window_sum.data() + static_cast<std::size_t>(t) * hop_;
    for (std::uint32_t j = 0; j < n_fft_; ++j) {
      at[j] += real.data[j] * factor * window_[j];
      weight[j] += window_[j] * window_[j];
    }
  }

  std::vector<float> out(length, 0.0f);
  const std::size_t offset = n_fft_ / 2;
  for (std::size_t i = 0; i < length && i + offset < total; ++i) {
    const std::size_t k = i + offset;
    if (window_sum[k] > 1e-11f) out[i] = sum[k] / window_sum[k];
  }
  return out;
}

}  // namespace harmalux_ml::stft
