#include "engine/synth/timbrel/modulator.h"

#include <algorithm>

namespace timbrel {

std::vector<Modulator> Modulator::read_from_chunk(BinaryReader& reader, std::uint32_t size) {
  auto count = record_count(reader, size, 10, "the modulator list is invalid", true);
  std::vector<Modulator> list;
  list.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Modulator m;
    m.source = reader.read_u16();
    m.destination = reader.read_u16();
    m.amount = reader.read_i16();
    m.amount_source = reader.read_u16();
    m.transform = reader.read_u16();
    list.push_back(m);
  }
  return list;
}

std::vector<Modulator> Modulator::merge(std::span<const Modulator> base,
                                        std::span<const Modulator> additions) {
  std::vector<Modulator> result(base.begin(), base.end());
  for (const auto& addition : additions) {
    auto same = std::find_if(result.begin(), result.end(), [&](const Modulator& m) {
      return m.source == addition.source && m.destination == addition.destination &&
             m.amount_source == addition.amount_source && m.transform == addition.transform;
    });
    if (same != result.end()) *same = addition;
    else result.push_back(addition);
  }
  return result;
}

std::span<const Modulator> default_modulators() {
  static constexpr Modulator defaults[] = {
      {0x0502, 48, 960, 0x0000, 0},
      {0x0102, 8, -2400, 0x0D02, 0},
  };
  return defaults;
}

}  // namespace timbrel
