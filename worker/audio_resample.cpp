// Sample-rate conversion with libsoxr at high quality. The converter removes its own filter delay,
// so its first output frame lines up with the first input frame.

#include "worker/audio.h"

#include <algorithm>
#include <memory>
#include <type_traits>

#include <fmt/format.h>
#include <soxr.h>

namespace harmalux_ml::audio {
namespace {

constexpr std::size_t chunk_frames = 4096;

struct SoxrDeleter {
  void operator()(soxr_t converter) const { soxr_delete(converter); }
};

}  // namespace

std::expected<Stereo, std::string> resample(std::span<const float> left, std::span<const float> right,
                                            std::uint32_t rate) {
  if (rate == 0) return std::unexpected("cannot resample: the source rate is 0 Hz");
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter> converter(
      soxr_create(rate, sample_rate, 2, &error, &io, &quality, &runtime));
  if (error || !converter) return std::unexpected(fmt::format("cannot resample: {}", error ? error : "unknown"));

  const std::size_t frames = std::min(left.size(), right.size());
  const auto expected = static_cast<std::size_t>(static_cast<std::uint64_t>(frames) * sample_rate / rate);
  // Room for the whole result plus what one chunk can add past it.
  const std::size_t room = expected + chunk_frames * sample_rate / rate + chunk_frames + 64;
  Stereo out;
  out.left.resize(room);
  out.right.resize(room);
  std::size_t written = 0;

  auto process = [&](const float* in_left, const float* in_right, std::size_t count)
      -> std::expected<std::size_t, std::string> {
    const void* inputs[2] = {in_left, in_right};
    void* outputs[2] = {out.left.data() + written, out.right.data() + written};
    std::size_t used = 0;
    std::size_t made = 0;
    const soxr_error_t failed = soxr_process(converter.get(), in_left ? inputs : nullptr, count, &used, outputs,
                                             room - written, &made);
    if (failed) return std::unexpected(fmt::format("resampling failed: {}", failed));
    written += made;
    return used;
  };

  std::size_t at = 0;
  while (at < frames && written < room) {
    const std::size_t count = std::min(chunk_frames, frames - at);
    auto used = process(left.data() + at, right.data() + at, count);
    if (!used) return std::unexpected(used.error());
    if (*used == 0) break;
    at += *used;
  }
  // The end of the input: the converter empties its filter, as if silence followed.
  while (written < expected) {
    const std::size_t before = written;
    if (auto flushed = process(nullptr, nullptr, 0); !flushed) return std::unexpected(flushed.error());
    if (written == before) break;
  }
  out.left.resize(std::min(written, expected));
  out.right.resize(std::min(written, expected));
  return out;
}

}  // namespace harmalux_ml::audio
