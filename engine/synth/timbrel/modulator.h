#pragma once
// A SoundFont modulator record, and how its sources are evaluated for a note.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/synth/timbrel/binary_reader.h"

namespace timbrel {

struct Modulator {
  std::uint16_t source = 0;
  std::uint16_t destination = 0;
  std::int16_t amount = 0;
  std::uint16_t amount_source = 0;
  std::uint16_t transform = 0;

  static std::vector<Modulator> read_from_chunk(BinaryReader& reader, std::uint32_t size);

  // The base list with each addition replacing the first entry of the same kind (source,
  // destination, amount source and transform), or appended when there is none.
  static std::vector<Modulator> merge(std::span<const Modulator> base,
                                      std::span<const Modulator> additions);

  bool operator==(const Modulator&) const = default;
};

// The two modulators every instrument region starts from.
std::span<const Modulator> default_modulators();

}  // namespace timbrel

namespace timbrel {

// The value of a modulator source for a note, or none for sources that are not evaluated
// (MIDI controllers, links and unknown indexes).
std::optional<float> source_value(std::uint16_t source, int key, int velocity);

}  // namespace timbrel
