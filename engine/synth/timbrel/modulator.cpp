/*
 * Reads modulator records, merges lists of them and evaluates their sources for a note. A source
 * number packs an index in its low seven bits, direction and polarity flags above, and a curve
 * type from bit 10 up; source_value unpacks these in that order and shapes the result with curve.
 */
#include "engine/synth/timbrel/modulator.h"

#include <algorithm>
#include <cmath>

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
    // The search covers additions already appended, so of two new ones of the same kind the later
    // stays.
    auto same = std::find_if(result.begin(), result.end(), [&](const Modulator& m) {
      return m.source == addition.source && m.destination == addition.destination &&
             m.amount_source == addition.amount_source && m.transform == addition.transform;
    });
    if (same != result.end()) *same = addition;
    else result.push_back(addition);
  }
  return result;
}

// The first maps velocity, reversed and concave, to attenuation (48). The second maps reversed
// velocity to filter cutoff (8); its amount source is a reversed switch, 1 for velocities up to 63
// and 0 from 64.
std::span<const Modulator> default_modulators() {
  static constexpr Modulator defaults[] = {
      {0x0502, 48, 960, 0x0000, 0},
      {0x0102, 8, -2400, 0x0D02, 0},
  };
  return defaults;
}

}  // namespace timbrel

namespace timbrel {

namespace {

float concave(float x) {
  // Keeps the logarithm below away from zero; x = 0.5 gives about 0.125.
  if (x >= 1.0f) return 1.0f;
  return std::min(1.0f, std::max(0.0f, -(5.0f / 12.0f) * std::log10(1.0f - x)));
}

float curve(int type, float x) {
  switch (type) {
    case 1: return concave(x);
    // The concave curve turned about its centre: x = 0.5 gives about 0.875.
    case 2: return x <= 0.0f ? 0.0f : 1.0f - concave(1.0f - x);
    case 3: return x >= 0.5f ? 1.0f : 0.0f;
    default: return x;
  }
}

}  // namespace

std::optional<float> source_value(std::uint16_t source, int key, int velocity) {
  if (source & 0x80) return std::nullopt;
  int taken;
  switch (source & 0x7F) {
    case 0: return 1.0f;
    case 2: taken = velocity; break;
    case 3: taken = key; break;
    default: return std::nullopt;
  }
  float x = static_cast<float>(std::clamp(taken, 0, 127)) / 127.0f;
  // Reversed direction: velocity 127 gives 0 and velocity 0 gives 1.
  if (source & 0x100) x = 1.0f - x;
  int type = source >> 10;
  if (!(source & 0x200)) return curve(type, x);
  // Bipolar sources run from -1 to 1, with the curve applied outwards from the middle: x = 0.25
  // gives -curve(type, 0.5).
  return x >= 0.5f ? curve(type, 2.0f * x - 1.0f) : -curve(type, 1.0f - 2.0f * x);
}

}  // namespace timbrel
