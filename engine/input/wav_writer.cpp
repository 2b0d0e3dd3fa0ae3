/*
 * Encodes interleaved stereo floats as a complete WAV file in memory. wav_24_header checks the
 * length and builds the header, and wav_24 appends the packed samples, passing on a refusal before
 * it allocates anything. Numbers are stored low byte first by shifting, so the result does not
 * depend on the host's byte order.
 */
#include "engine/input/wav_writer.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/input/take.h"

namespace native_engine::input {
namespace {

// 44100 is 0x0000AC44 and is stored as 44 AC 00 00.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

// 2^23 - 1 keeps +1.0 representable; NaN is silence.
std::int32_t to_24_bit(float sample) {
  if (std::isnan(sample)) return 0;
  // Samples out of range clip instead of wrapping. -1.0 becomes -8388607, so the scale is
  // symmetric.
  const double clamped = std::fmin(std::fmax(static_cast<double>(sample), -1.0), 1.0);
  return static_cast<std::int32_t>(std::round(clamped * 8388607.0));
}

}  // namespace

std::expected<std::array<std::uint8_t, wav_24_header_bytes>, std::string> wav_24_header(
    std::uint64_t frames, std::uint32_t sample_rate) {
  if (frames > wav_24_max_frames)
    return std::unexpected(fmt::format(
        "The audio is too long for a WAV file: {} frames, at most {}", frames, wav_24_max_frames));
  // Six bytes per frame: two channels of three bytes. The check above keeps the product within 32
  // bits.
  const auto data_size = static_cast<std::uint32_t>(frames * 6);
  std::array<std::uint8_t, wav_24_header_bytes> header{};
  std::uint8_t* h = header.data();
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own 8-byte chunk header, hence 44 - 8 = 36 bytes besides the
  // samples.
  put_u32(h + 4, data_size + 36);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  // The format chunk is 16 bytes: integer PCM, two channels, sample rate, bytes per second, bytes
  // per frame and bits per sample.
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 2);
  put_u32(h + 24, sample_rate);
  put_u32(h + 28, sample_rate * 6);
  put_u16(h + 32, 6);
  put_u16(h + 34, 24);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_size);
  return header;
}

std::expected<std::vector<std::uint8_t>, std::string> wav_24(std::span<const float> samples,
                                                             std::uint32_t sample_rate) {
  const std::uint64_t frames = samples.size() / 2;
  const auto header = wav_24_header(frames, sample_rate);
  if (!header) return std::unexpected(header.error());
  std::vector<std::uint8_t> bytes(wav_24_header_bytes + frames * 6);
  std::memcpy(bytes.data(), header->data(), header->size());
  std::uint8_t* out = bytes.data() + wav_24_header_bytes;
  for (std::size_t i = 0; i < frames * 2; ++i) {
    // The unsigned cast keeps the two's complement bits, so -2 is stored as FE FF FF.
    const auto value = static_cast<std::uint32_t>(to_24_bit(samples[i]));
    out[3 * i] = static_cast<std::uint8_t>(value);
    out[3 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    out[3 * i + 2] = static_cast<std::uint8_t>(value >> 16);
  }
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> wav_24(const Take& take) {
  return wav_24(take.samples, take.sample_rate);
}

}  // namespace native_engine::input
