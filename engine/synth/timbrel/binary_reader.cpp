/*
 * Decodes little-endian numbers, text and samples from a byte span, front to back. Every read goes
 * through take, which checks the length before it moves the position, so a short input throws
 * ParseFailure with the position unchanged.
 */
#include "engine/synth/timbrel/binary_reader.h"

#include <utility>

namespace timbrel {

void fail(std::string message) { throw ParseFailure{SoundFontError{std::move(message)}}; }

std::uint32_t record_count(const BinaryReader& reader, std::uint32_t size, std::uint32_t record_size,
                           const char* invalid, bool empty_allowed) {
  if ((size == 0 && !empty_allowed) || size % record_size != 0) fail(invalid);
  // Only compares and consumes nothing, so the reader still stands at the first record; 12 bytes
  // of 4-byte records give 3.
  if (size > reader.remaining()) fail("failed to fill whole buffer");
  return size / record_size;
}

std::span<const std::uint8_t> BinaryReader::take(std::size_t n) {
  if (n > remaining()) fail("failed to fill whole buffer");
  auto part = bytes_.subspan(position_, n);
  position_ += n;
  return part;
}

std::uint8_t BinaryReader::read_u8() { return take(1)[0]; }

std::uint16_t BinaryReader::read_u16() {
  auto b = take(2);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t BinaryReader::read_u32() {
  auto b = take(4);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::string BinaryReader::read_four_cc() {
  std::string code;
  for (auto byte : take(4)) code.push_back(byte >= 32 && byte <= 126 ? static_cast<char>(byte) : '?');
  return code;
}

std::string BinaryReader::read_fixed_length_string(std::size_t n) {
  std::string text;
  for (auto byte : take(n)) {
    // take has already consumed all n bytes, so the next read starts after the padding.
    if (byte == 0) break;
    text.push_back(byte >= 9 && byte <= 126 ? static_cast<char>(byte) : '?');
  }
  return text;
}

std::vector<std::int16_t> BinaryReader::read_wave_data(std::size_t size) {
  // Taken before the vector is allocated, so an oversized length fails first. An odd last byte is
  // consumed but gives no sample: 5 bytes make 2.
  auto b = take(size);
  std::vector<std::int16_t> samples(size / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return samples;
}

void BinaryReader::discard_data(std::size_t size) { take(size); }

}  // namespace timbrel
