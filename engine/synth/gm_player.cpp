/*
 * Builds the synthesizer for one SoundFont and sample rate, then mixes its stereo output into the
 * caller's interleaved block through two fixed scratch buffers, adding to what the block already
 * holds.
 */
#include "engine/synth/gm_player.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace native_engine::synth {

std::expected<GmPlayer, std::string> GmPlayer::create(const SharedSoundFont& font, std::uint32_t sample_rate) {
  // A null font gets its own error text here, so the synthesizer is never asked to build from one.
  if (!font) return std::unexpected(std::string("The SoundFont does not play: no SoundFont"));
  // A rate beyond the signed range is refused by the synthesizer as the largest signed rate.
  const timbrel::SynthesizerConfig config{
      .sample_rate = static_cast<std::int32_t>(
          std::min<std::uint32_t>(sample_rate, std::numeric_limits<std::int32_t>::max())),
      .block_size = 64,
      .maximum_polyphony = 128,
      .enable_reverb_and_chorus = true,
  };
  auto built = timbrel::Synthesizer::create(font, config);
  if (!built) return std::unexpected(fmt::format("The SoundFont does not play: {}", built.error().message()));
  (*built)->set_master_volume(1.0f);
  return GmPlayer(std::move(*built));
}

void GmPlayer::render_add(std::span<float> block, std::size_t channels, float gain) {
  // Zero channels count as mono, which also keeps the division below defined.
  channels = std::max<std::size_t>(channels, 1);
  // A trailing partial frame is left untouched: 7 samples in stereo give 3 frames.
  const std::size_t frames = block.size() / channels;
  for (std::size_t start = 0; start < frames; start += CHUNK_FRAMES) {
    // The last chunk may be shorter: 1200 frames run as 512, 512 and 176.
    const std::size_t n = std::min(CHUNK_FRAMES, frames - start);
    // Both scratch spans have the same length, which the synthesizer requires.
    synthesizer->render(std::span(left_).first(n), std::span(right_).first(n));
    for (std::size_t k = 0; k < n; ++k) {
      float* frame = block.data() + (start + k) * channels;
      if (channels == 1) {
        frame[0] += gain * (left_[k] + right_[k]) * 0.5f;
      } else {
        // Channels past the second keep what they hold.
        frame[0] += gain * left_[k];
        frame[1] += gain * right_[k];
      }
    }
  }
}

}  // namespace native_engine::synth
