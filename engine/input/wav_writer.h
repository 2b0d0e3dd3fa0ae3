#pragma once
// 24-bit stereo PCM WAV files for takes and offline mixes.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace native_engine::input {

struct Take;

inline constexpr std::size_t wav_24_header_bytes = 44;
// The most frames whose sizes still fit the header's 32-bit fields.
inline constexpr std::uint64_t wav_24_max_frames = (0xFFFFFFFFull - 36) / 6;

// Refuses audio longer than wav_24_max_frames instead of writing wrapped sizes.
std::expected<std::array<std::uint8_t, wav_24_header_bytes>, std::string> wav_24_header(
    std::uint64_t frames, std::uint32_t sample_rate);

// Interleaved stereo samples as a whole file; a trailing odd sample is left out.
std::expected<std::vector<std::uint8_t>, std::string> wav_24(std::span<const float> samples,
                                                             std::uint32_t sample_rate);
std::expected<std::vector<std::uint8_t>, std::string> wav_24(const Take& take);

}  // namespace native_engine::input
