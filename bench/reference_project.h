#pragma once
// The reference project (bench/fixtures/reference_project.json) and the clip audio it plays, made
// here rather than kept as files.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "engine/media/media_library.h"
#include "engine/project/project_spec.h"

namespace reference {

// Length of the project's notes; playing loops back to 0 after it.
inline constexpr double PROJECT_SECONDS = 32.0;

// An empty project when the fixture cannot be read.
inline native_engine::project::ProjectSpec project() {
  std::ifstream in(std::string(HARMALUX_SOURCE_DIR) + "/bench/fixtures/reference_project.json");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto value = harmalux::json::parse(text);
  if (!value) return {};
  auto spec = harmalux::json::read_as<native_engine::project::ProjectSpec>(*value);
  return spec ? std::move(*spec) : native_engine::project::ProjectSpec{};
}

inline constexpr std::uint32_t CLIP_RATE = 44100;
inline constexpr int CLIPS = 4;

// Eight seconds of interleaved stereo for clip 1…CLIPS ("reference-clip-{}"), at 44.1 kHz so that
// the player resamples: a tone with a little hiss.
inline std::vector<float> clip_samples(int clip) {
  constexpr std::uint64_t frames = 8 * CLIP_RATE;
  std::vector<float> samples(frames * 2);
  std::uint32_t noise = 12345u * static_cast<std::uint32_t>(clip);
  for (std::uint64_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / CLIP_RATE;
    const float tone = static_cast<float>(0.3 * std::sin(2 * M_PI * 110.0 * clip * t));
    const float hiss = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.1f;
    samples[2 * i] = tone + hiss;
    samples[2 * i + 1] = tone - hiss;
  }
  return samples;
}

// Every clip into the library: two as floats, two as 16-bit samples as lossy sources are kept.
inline void add_clips(native_engine::media::MediaLibrary& media) {
  for (int clip = 1; clip <= CLIPS; ++clip) {
    std::vector<float> samples = clip_samples(clip);
    const std::uint64_t frames = samples.size() / 2;
    native_engine::media::ClipAudio audio{{}, frames, CLIP_RATE, false};
    if (clip <= 2) {
      audio.samples = std::move(samples);
    } else {
      std::vector<std::int16_t> shorts(samples.size());
      for (std::size_t i = 0; i < samples.size(); ++i) shorts[i] = static_cast<std::int16_t>(samples[i] * 32767.0f);
      audio.samples = std::move(shorts);
    }
    media.finish("reference-clip-" + std::to_string(clip), std::move(audio));
  }
}

}  // namespace reference
