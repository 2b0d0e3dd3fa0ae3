#pragma once
// Renders projects written as JSON the way the engine does offline and measures what a listener
// hears: levels at a time, the first sounding sample, a stretch of one channel.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "engine/media/media_library.h"
#include "engine/render/offline_render.h"
#include "engine/project/project_spec.h"
#include "test_paths.h"

namespace project_listen {

inline constexpr std::uint32_t RATE = 48000;

inline native_engine::project::ProjectSpec read_project(std::string_view text) {
  const auto value = harmalux::json::parse(text);
  EXPECT_TRUE(value) << (value ? "" : harmalux::json::describe(text, value.error()));
  if (!value) return {};
  auto project = harmalux::json::read_as<native_engine::project::ProjectSpec>(*value);
  EXPECT_TRUE(project) << (project ? "" : harmalux::json::describe(text, project.error()));
  return project ? std::move(*project) : native_engine::project::ProjectSpec{};
}

inline native_engine::project::ProjectSpec read_fixture(const std::string& name) {
  std::ifstream in(harmalux::testing::source_dir() / "tests/engine/project/project_player_fixtures" / name);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_FALSE(text.empty()) << name;
  return read_project(text);
}

// Constant stereo audio: exact levels through interpolation, faders and pan laws.
inline native_engine::media::ClipAudio constant_clip(float left, float right, bool mono, double seconds = 4.0) {
  const auto frames = static_cast<std::uint64_t>(seconds * RATE);
  std::vector<float> samples(frames * 2);
  for (std::uint64_t i = 0; i < frames; ++i) {
    samples[2 * i] = left;
    samples[2 * i + 1] = right;
  }
  return {std::move(samples), frames, RATE, mono};
}

// "stereo" (0.5 left, 0.25 right), "mono" (0.5 both, marked mono) and "other" (0.125, 0.125).
inline void add_test_clips(native_engine::media::MediaLibrary& media) {
  media.finish("stereo", constant_clip(0.5f, 0.25f, false));
  media.finish("mono", constant_clip(0.5f, 0.5f, true));
  media.finish("other", constant_clip(0.125f, 0.125f, false));
}

struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};

// 24-bit samples of a rendered WAV file back as floats.
inline Stereo decode_wav(const std::vector<std::uint8_t>& bytes) {
  Stereo out;
  for (std::size_t at = 44; at + 6 <= bytes.size(); at += 6) {
    for (int channel = 0; channel < 2; ++channel) {
      const std::uint8_t* b = bytes.data() + at + 3 * channel;
      auto value = static_cast<std::int32_t>(b[0] | (b[1] << 8) | (b[2] << 16));
      if (value & 0x800000) value -= 0x1000000;
      (channel == 0 ? out.left : out.right).push_back(static_cast<float>(value) / 8388607.0f);
    }
  }
  return out;
}

inline Stereo render(const native_engine::project::ProjectSpec& project, const native_engine::media::MediaLibrary& media,
                     native_engine::render::MixRange range, const native_engine::synth::SharedSoundFont& font = {}) {
  auto bytes = native_engine::render::render_mix(project, media, font, RATE, range, [](float) { return true; });
  EXPECT_TRUE(bytes && *bytes);
  return bytes && *bytes ? decode_wav(**bytes) : Stereo{};
}

inline std::size_t frame_at(double seconds) { return static_cast<std::size_t>(std::llround(seconds * RATE)); }

// Mean of one channel over 10 ms from time t.
inline float level_at(const std::vector<float>& channel, double t) {
  const std::size_t first = frame_at(t);
  const std::size_t count = RATE / 100;
  if (first + count > channel.size()) return NAN;
  double sum = 0;
  for (std::size_t i = first; i < first + count; ++i) sum += channel[i];
  return static_cast<float>(sum / static_cast<double>(count));
}

// Index of the first sample whose magnitude exceeds threshold, or the channel's length.
inline std::size_t first_sound(const std::vector<float>& channel, float threshold = 1e-4f) {
  for (std::size_t i = 0; i < channel.size(); ++i) {
    if (std::fabs(channel[i]) > threshold) return i;
  }
  return channel.size();
}

inline std::vector<float> stretch(const std::vector<float>& channel, double from, double to) {
  return {channel.begin() + static_cast<std::ptrdiff_t>(frame_at(from)),
          channel.begin() + static_cast<std::ptrdiff_t>(frame_at(to))};
}

}  // namespace project_listen
