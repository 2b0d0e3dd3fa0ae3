#pragma once
// Forward reading of a bank held in memory. Every read checks the bytes left first, so a forged
// size fails before anything is allocated for it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/synth/timbrel/error.h"

namespace timbrel {

// Thrown inside the parser only; SoundFont::create turns it into its result.
struct ParseFailure {
  SoundFontError error;
};

[[noreturn]] void fail(std::string message);

class BinaryReader;
// The number of records of a sub-chunk, after checking its size against the record size and the
// bytes left; `invalid` is the text for a bad size.
std::uint32_t record_count(const BinaryReader& reader, std::uint32_t size, std::uint32_t record_size,
                           const char* invalid, bool empty_allowed = false);

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t read_u8();
  std::int8_t read_i8() { return static_cast<std::int8_t>(read_u8()); }
  std::uint16_t read_u16();
  std::int16_t read_i16() { return static_cast<std::int16_t>(read_u16()); }
  std::uint32_t read_u32();
  std::int32_t read_i32() { return static_cast<std::int32_t>(read_u32()); }
  // Four bytes, each outside 32..126 shown as '?'.
  std::string read_four_cc();
  // n bytes; the text before the first zero byte, bytes below 9 or above 126 shown as '?'.
  std::string read_fixed_length_string(std::size_t n);
  // size / 2 little-endian samples; an odd last byte is consumed and dropped.
  std::vector<std::int16_t> read_wave_data(std::size_t size);
  void discard_data(std::size_t size);

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  std::span<const std::uint8_t> take(std::size_t n);

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace timbrel
