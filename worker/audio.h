#pragma once
// The worker's audio input and output: any readable file to stereo 44.1 kHz floats, and stems to
// 24-bit FLAC files.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace harmalux_ml::audio {

inline constexpr std::uint32_t sample_rate = 44100;

// Two channels of equal length at 44100 Hz.
struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};

// Decodes the file's first track to two channels, resampled to 44100 Hz when needed.
std::expected<Stereo, std::string> read(const std::string& path);

// Converts two equal-length channels at `rate` Hz to 44100 Hz: floor(n * 44100 / rate) frames per
// channel, frame 0 aligned with the input's frame 0.
std::expected<Stereo, std::string> resample(std::span<const float> left, std::span<const float> right,
                                            std::uint32_t rate);

// One float sample as a 24-bit FLAC sample: clamped to -1..1, NaN as 0.
std::int32_t flac_sample(float value);

// Writes a stereo 24-bit 44.1 kHz FLAC file; `right` holds at least as many frames as `left`.
std::expected<void, std::string> write_flac(const std::string& path, std::span<const float> left,
                                            std::span<const float> right);

}  // namespace harmalux_ml::audio
