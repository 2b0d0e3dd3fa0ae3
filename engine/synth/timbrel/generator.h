#pragma once
// One generator record of a zone.

#include <cstdint>
#include <vector>

#include "engine/synth/timbrel/binary_reader.h"

namespace timbrel {

struct Generator {
  std::uint16_t type = 0;
  std::int16_t value = 0;

  // Every 4-byte record but the closing one.
  static std::vector<Generator> read_from_chunk(BinaryReader& reader, std::uint32_t size);
};

}  // namespace timbrel
