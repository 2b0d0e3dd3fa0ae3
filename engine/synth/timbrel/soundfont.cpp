#include "engine/synth/timbrel/soundfont.h"

#include <fmt/format.h>

#include <optional>

namespace timbrel {

namespace {

// Reads a list's sub-chunks for as long as the bytes consumed since its type are below its size;
// the list's end is never computed from the size.
template <typename Handle>
void read_sub_chunks(BinaryReader& reader, std::uint32_t list_size, Handle handle) {
  auto begin = reader.position() - 4;
  while (reader.position() - begin < list_size) {
    auto id = reader.read_four_cc();
    auto size = reader.read_u32();
    handle(id, size);
  }
}

std::vector<std::int16_t> read_sample_data(BinaryReader& reader) {
  auto size = read_list_header(reader, "sdta");
  std::optional<std::vector<std::int16_t>> samples;
  read_sub_chunks(reader, size, [&](const std::string& id, std::uint32_t chunk) {
    if (id == "smpl") {
      samples = reader.read_wave_data(chunk);
    } else if (id == "sm24") {
      reader.discard_data(chunk);
    } else {
      fail_unknown_id(id);
    }
  });
  if (!samples || samples->size() < 2) fail("no valid sample data was found");
  // "OggS" read as two little-endian samples.
  if ((*samples)[0] == 0x674F && (*samples)[1] == 0x5367) fail("SoundFont3 is not yet supported");
  return std::move(*samples);
}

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
  SoundFont bank;
  try {
    bank.parse(bytes);
    bank.sanity_check();
  } catch (ParseFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
  return bank;
}

void SoundFont::parse(std::span<const std::uint8_t> bytes) {
  BinaryReader reader(bytes);
  if (reader.read_four_cc() != "RIFF") fail("the RIFF chunk was not found");
  reader.read_u32();
  auto form = reader.read_four_cc();
  if (form != "sfbk") fail(fmt::format("the type of the RIFF chunk must be '{}', but was '{}'", "sfbk", form));
  auto info_size = read_list_header(reader, "INFO");
  info_ = SoundFontInfo::read(reader, info_size);
  wave_data_ = read_sample_data(reader);
  auto p = read_parameters(reader);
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
      std::int64_t start = region.start(), end = region.end();
      std::int64_t start_loop = region.start_loop(), end_loop = region.end_loop();
      bool ok = start >= 0 && start_loop >= 0 && end >= 0 && end < n && start < end && end_loop >= 0 &&
                end_loop < n;
      if (!ok) fail("sanity check failed");
    }
  }
}

}  // namespace timbrel
