/*
 * Parses a whole SoundFont bank from memory in file order: the RIFF header, the INFO list, the
 * sample data, then the parameter lists. The parameter lists are first collected raw, then linked
 * from the bottom up: sample headers and zones make instruments, and instruments and zones make
 * presets. Faults are thrown as ParseFailure deep inside and become an error value in build, so
 * callers get either a complete bank or the reason for its refusal. The sample span and its owner
 * travel together from read_sample_data into the bank.
 */
#include "engine/synth/timbrel/soundfont.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <optional>

namespace timbrel {

namespace {

// Reads a list's sub-chunks for as long as the bytes consumed since its type are below its size;
// the list's end is never computed from the size.
template <typename Handle>
void read_sub_chunks(BinaryReader& reader, std::uint32_t list_size, Handle handle) {
  // The list's type has already been read and counts towards its size, hence the step back of
  // four. A list of size 4 therefore has no sub-chunks.
  auto begin = reader.position() - 4;
  while (reader.position() - begin < list_size) {
    auto id = reader.read_four_cc();
    auto size = reader.read_u32();
    // The handler has to consume the sub-chunk's data itself, since the next code is read from
    // wherever it leaves the reader.
    handle(id, size);
  }
}

// The owner's type is erased so that it can be either the file's bytes or a separate vector of
// samples. The span points into what it owns and must not outlive it.
struct SampleData {
  std::shared_ptr<const void> owner;
  std::span<const std::int16_t> samples;
};

// Reads the "smpl" chunk: in place inside the adopted bytes when they can serve as 16-bit samples
// as they stand (little-endian, aligned), else into a copy.
SampleData read_sample_data(BinaryReader& reader, std::span<const std::uint8_t> bytes,
                            const std::shared_ptr<const std::vector<std::uint8_t>>& adopted) {
  auto size = read_list_header(reader, "sdta");
  std::optional<SampleData> data;
  read_sub_chunks(reader, size, [&](const std::string& id, std::uint32_t chunk) {
    if (id == "smpl") {
      // Taken before discard_data moves the reader on. It works only because the reader runs over
      // these same bytes, so that its position is also an index into them.
      const std::uint8_t* at = bytes.data() + reader.position();
      const bool in_place = adopted && std::endian::native == std::endian::little &&
                            reinterpret_cast<std::uintptr_t>(at) % alignof(std::int16_t) == 0;
      if (in_place) {
        // The data is stepped over without being read. The sample count is the byte count halved,
        // so an odd last byte is left out.
        reader.discard_data(chunk);
        // The adopted bytes are never written again: reading them as samples is safe.
        data = SampleData{adopted, {reinterpret_cast<const std::int16_t*>(at), chunk / 2}};
      } else {
        // Used when there are no adopted bytes, or when their byte order or alignment does not
        // fit. The span is taken from the shared vector, whose storage stays put while the pointer
        // is passed around.
        auto copy = std::make_shared<const std::vector<std::int16_t>>(reader.read_wave_data(chunk));
        data = SampleData{copy, std::span<const std::int16_t>(*copy)};
      }
    } else if (id == "sm24") {
      // The extra low bytes for 24-bit samples are skipped; the bank plays at 16 bits.
      reader.discard_data(chunk);
    } else {
      fail_unknown_id(id);
    }
  });
  // At least two samples are needed, as the test below reads the first two.
  if (!data || data->samples.size() < 2) fail("no valid sample data was found");
  // "OggS" read as two little-endian samples.
  if (data->samples[0] == 0x674F && data->samples[1] == 0x5367) fail("SoundFont3 is not yet supported");
  return std::move(*data);
}

// The raw parameter lists, before any linking. An optional tells a list that never appeared from
// one that was read; the two modulator lists are plain vectors because a bank may lack them.
struct Parameters {
  std::optional<std::vector<PresetInfo>> presets;
  std::optional<std::vector<ZoneInfo>> preset_bags;
  std::vector<Modulator> preset_modulators;
  std::optional<std::vector<Generator>> preset_generators;
  std::optional<std::vector<InstrumentInfo>> instruments;
  std::optional<std::vector<ZoneInfo>> instrument_bags;
  std::vector<Modulator> instrument_modulators;
  std::optional<std::vector<Generator>> instrument_generators;
  std::optional<std::vector<SampleHeader>> sample_headers;
};

Parameters read_parameters(BinaryReader& reader) {
  auto size = read_list_header(reader, "pdta");
  Parameters p;
  // The sub-chunks may come in any order, and a repeated one replaces the earlier.
  read_sub_chunks(reader, size, [&](const std::string& id, std::uint32_t chunk) {
    if (id == "phdr") p.presets = PresetInfo::read_from_chunk(reader, chunk);
    else if (id == "pbag") p.preset_bags = ZoneInfo::read_from_chunk(reader, chunk);
    else if (id == "pmod") p.preset_modulators = Modulator::read_from_chunk(reader, chunk);
    else if (id == "pgen") p.preset_generators = Generator::read_from_chunk(reader, chunk);
    else if (id == "inst") p.instruments = InstrumentInfo::read_from_chunk(reader, chunk);
    else if (id == "ibag") p.instrument_bags = ZoneInfo::read_from_chunk(reader, chunk);
    else if (id == "imod") p.instrument_modulators = Modulator::read_from_chunk(reader, chunk);
    else if (id == "igen") p.instrument_generators = Generator::read_from_chunk(reader, chunk);
    else if (id == "shdr") p.sample_headers = SampleHeader::read_from_chunk(reader, chunk);
    else fail_unknown_id(id);
  });
  auto require = [](bool present, const char* code) {
    if (!present) fail(fmt::format("the '{}' sub-chunk was not found", code));
  };
  // Checked after the whole list is read, since order is free. Past this point parse can
  // dereference each optional without testing it.
  require(p.presets.has_value(), "PHDR");
  require(p.preset_bags.has_value(), "PBAG");
  require(p.preset_generators.has_value(), "PGEN");
  require(p.instruments.has_value(), "INST");
  require(p.instrument_bags.has_value(), "IBAG");
  require(p.instrument_generators.has_value(), "IGEN");
  require(p.sample_headers.has_value(), "SHDR");
  return p;
}

}  // namespace

std::expected<SoundFont, SoundFontError> SoundFont::create(std::span<const std::uint8_t> bytes) {
  // Without an owner the samples are copied out, so the caller may free the bytes after the call.
  return build(bytes, nullptr);
}

std::expected<SoundFont, SoundFontError> SoundFont::create(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  // The pointer must not be null. The view is made before the pointer is moved, and stays valid
  // because moving a shared pointer leaves the vector where it is.
  const std::span<const std::uint8_t> view(*bytes);
  return build(view, std::move(bytes));
}

std::expected<SoundFont, SoundFontError> SoundFont::build(std::span<const std::uint8_t> bytes,
                                                          std::shared_ptr<const std::vector<std::uint8_t>> owner) {
  SoundFont bank;
  // Only ParseFailure becomes an error value; other exceptions, such as a failed allocation, pass
  // through. The check comes second because it needs both the regions and the sample data.
  try {
    bank.parse(bytes, std::move(owner));
    bank.sanity_check();
  } catch (ParseFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
  return bank;
}

void SoundFont::parse(std::span<const std::uint8_t> bytes, std::shared_ptr<const std::vector<std::uint8_t>> owner) {
  BinaryReader reader(bytes);
  if (reader.read_four_cc() != "RIFF") fail("the RIFF chunk was not found");
  // The RIFF size is read to move past it, but not used.
  reader.read_u32();
  auto form = reader.read_four_cc();
  if (form != "sfbk") fail(fmt::format("the type of the RIFF chunk must be '{}', but was '{}'", "sfbk", form));
  auto info_size = read_list_header(reader, "INFO");
  info_ = SoundFontInfo::read(reader, info_size);
  auto samples = read_sample_data(reader, bytes, owner);
  wave_owner_ = std::move(samples.owner);
  wave_data_ = samples.samples;
  auto p = read_parameters(reader);
  // Headers go in first because instruments are built from them, and presets come last because
  // each of their regions is checked against the finished instruments.
  sample_headers_ = std::move(*p.sample_headers);
  auto instrument_zones = Zone::create(*p.instrument_bags, *p.instrument_generators, p.instrument_modulators);
  instruments_ = Instrument::create(*p.instruments, instrument_zones, sample_headers_);
  auto preset_zones = Zone::create(*p.preset_bags, *p.preset_generators, p.preset_modulators);
  presets_ = Preset::create(*p.presets, preset_zones, instruments_);
}

void SoundFont::sanity_check() const {
  auto n = static_cast<std::int64_t>(wave_data_.size());
  for (const auto& instrument : instruments_) {
    for (const auto& region : instrument.regions) {
      // Widened to 64 bits to compare with the sample count without a sign mix-up.
      std::int64_t start = region.start(), end = region.end();
      std::int64_t start_loop = region.start_loop(), end_loop = region.end_loop();
      // With 100 samples, end and end_loop may be at most 99. A region must hold at least one
      // sample, as start has to lie below end.
      bool ok = start >= 0 && start_loop >= 0 && end >= 0 && end < n && start < end && end_loop >= 0 &&
                end_loop < n;
      if (!ok) fail("sanity check failed");
    }
  }
}

}  // namespace timbrel
