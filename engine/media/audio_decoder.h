#pragma once
// Decodes an uploaded audio file held in memory into clip audio. Only WAV, MP3, AAC and ALAC in
// MP4, Vorbis in Ogg and FLAC are read, and nothing inside a file can open another file or address.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/media/clip_audio.h"

namespace native_engine::media {

// `name` is the file name the page gave; only its extension is used, as a hint to the probe.
std::expected<ClipAudio, std::string> decode(std::vector<std::uint8_t> bytes, std::string_view name);

// The extension hint given to the probe for a file name, if any.
std::optional<std::string> extension_hint(std::string_view name);

// Frames to reserve before decoding. The declared length and rate come from the file, so the room is
// capped at three hours and at one frame per payload byte, more than uncompressed audio can hold;
// longer compressed audio grows the storage as it decodes.
std::uint64_t reservation_frames(std::optional<std::uint64_t> declared_frames,
                                 std::uint32_t sample_rate, std::size_t payload_bytes);

// One sample as 16-bit storage keeps it: round(x × 32768), half away from zero, clamped; NaN is 0.
std::int16_t sixteen_bit(float sample);

}  // namespace native_engine::media
