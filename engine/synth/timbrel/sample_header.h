#pragma once
// One sample of the bank as the synthesizer addresses it.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/synth/timbrel/binary_reader.h"

namespace timbrel {

struct SampleHeader {
  std::string name;
  std::int32_t start = 0;
  std::int32_t end = 0;
  std::int32_t start_loop = 0;
  std::int32_t end_loop = 0;
  std::int32_t sample_rate = 0;
  std::uint8_t original_pitch = 0;
  std::int8_t pitch_correction = 0;
  std::uint16_t link = 0;
  std::uint16_t type = 0;

  static SampleHeader read(BinaryReader& reader);
  // Every 46-byte record but the closing one.
  static std::vector<SampleHeader> read_from_chunk(BinaryReader& reader, std::uint32_t size);
};

}  // namespace timbrel
