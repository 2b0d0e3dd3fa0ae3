#pragma once
// Rewrites a SoundFont whose samples are Ogg Vorbis streams (SF3) as an SF2 bank of 16-bit samples.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace native_engine::sf3 {

using Bytes = std::vector<std::uint8_t>;

// The refusal of bytes that do not begin as a SoundFont bank.
inline constexpr std::string_view NOT_A_SOUNDFONT = "Not a SoundFont";

// An error sentence, nothing when the bank needs no conversion, or the converted SF2 bytes.
std::expected<std::optional<Bytes>, std::string> convert_or_none(std::span<const std::uint8_t> bytes);

struct Chunk {
  std::string id;  // the identifier's four bytes as they stand
  std::span<const std::uint8_t> data;
};

// The consecutive RIFF chunks in the bytes, in file order.
std::expected<std::vector<Chunk>, std::string> chunks(std::span<const std::uint8_t> bytes);

void write_chunk(Bytes& out, std::string_view id, std::span<const std::uint8_t> data);
void write_list(Bytes& out, std::string_view type, std::span<const std::uint8_t> body);

}  // namespace native_engine::sf3
