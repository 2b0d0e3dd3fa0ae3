#pragma once
// A stretch of a project rendered to a 24-bit stereo WAV file in memory, as fast as the calling
// thread can, with a private player: the live playback is not touched.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/media/media_library.h"
#include "engine/project/project_spec.h"
#include "engine/synth/sound_font.h"

namespace native_engine::render {

// Seconds of project time; the tail is rendered after the end so that releases and effects ring out.
struct MixRange {
  double start = 0;
  double end = 0;
  double tail = 0;
};

// Takes the fraction done and answers whether to go on.
using Progress = std::function<bool(float)>;

// The WAV bytes, none when progress answered false, or the reason a range cannot be rendered (too
// long for a WAV file or for this computer's memory).
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> render_mix(
    const project::ProjectSpec& project, const media::MediaLibrary& media, const synth::SharedSoundFont& font,
    std::uint32_t sample_rate, const MixRange& range, const Progress& progress);

}  // namespace native_engine::render
