#pragma once
// Binary messages: a four-letter tag, the header's length (little-endian u32), a JSON header and a
// payload. Pages upload SoundFonts ("SFNT") and clips ("CLIP"); the engine sends takes ("TAKE").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace native_engine::protocol {

inline constexpr std::size_t FRAME_PREFIX_BYTES = 8;

// What a page's binary message asks for.
struct Upload {
  enum class Kind : std::uint8_t {
    soundfont,  // the payload is a SoundFont file
    clip,       // the header names the clip, the payload is its audio file
    ignored,    // shorter than its declared header
  };
  Kind kind = Kind::ignored;
  std::span<const std::uint8_t> header;
  std::span<const std::uint8_t> payload;
};

// A message that is no "SFNT" or "CLIP" frame is a SoundFont file as a whole.
Upload read_upload(std::span<const std::uint8_t> message);

struct ClipHeader {
  std::string key;   // the media key the decoded audio is kept under
  std::string name;  // the file's name, the decoder's format hint
};

harmalux::json::Outcome read_into(const harmalux::json::Value& value, ClipHeader& out);

// None when the header is unreadable.
std::optional<ClipHeader> read_clip_header(std::span<const std::uint8_t> header);

// "TAKE", the length of {"id":…}, that header, then the WAV file.
std::vector<std::uint8_t> take_frame(std::string_view id, std::span<const std::uint8_t> wav);

}  // namespace native_engine::protocol
