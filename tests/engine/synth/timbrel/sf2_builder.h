/*
 * Turns a plan of presets, instruments and samples into the bytes of a SoundFont bank in two
 * stages. BankPlan::layout writes the record tables and works out the indices that tie them
 * together, and Layout::bytes adds the chunk headers and sizes. Tests change the plan to get a
 * consistently indexed bank with odd contents, or the layout to damage single bytes, chunks or
 * sizes. Layout edits must come before bytes is called, since sizes are computed there.
 */
#pragma once
// Builds small SoundFont banks byte by byte, so tests can make valid banks and break them on purpose.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace timbrel::testing {

using Bytes = std::vector<std::uint8_t>;


#include <algorithm>


// Writes the low byte first and drops anything above 16 bits.
inline void put_u16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low half first, so 0x12345678 is written as 78 56 34 12.
inline void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

// Fills the field with zeros and cuts longer names. A name of exactly 20 characters leaves no
// terminating zero.
inline void put_name(Bytes& out, const std::string& name, std::size_t length = 20) {
  for (std::size_t i = 0; i < length; ++i)
    out.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
}

struct SubChunk {
  std::string id;
  Bytes data;
  // Only the number in the header changes; the data is written in full, and the enclosing list
  // still counts the real bytes.
  std::optional<std::uint32_t> declared_size;  // written instead of the data's length
};

struct ListChunk {
  std::string type;
  std::vector<SubChunk> subs;
  std::string code = "LIST";
  std::optional<std::uint32_t> declared_size;

  // Null when the ID is absent. The pointer refers into subs, so adding or removing a sub-chunk
  // invalidates it.
  SubChunk* find(const std::string& id);
  void remove(const std::string& id);
};

// The lists of a bank as they will be written; tests edit them before serialising.
struct Layout {
  std::string riff = "RIFF";
  std::string form = "sfbk";
  std::vector<ListChunk> lists;

  ListChunk& list(const std::string& type);
  // pad_odd: a zero byte after every odd-sized chunk, as RIFF writers do (the SF2 reader does not
  // expect one; the SF3 walker does).
  Bytes bytes(bool pad_odd = false) const;
};

// Written as a ten-byte record whose fields follow in this order.
struct ModPlan {
  std::uint16_t source = 0, destination = 0;
  std::int16_t amount = 0;
  std::uint16_t amount_source = 0, transform = 0;
};

struct ZonePlan {
  // Type and amount pairs, written in the order given. The order matters, because whether a first
  // zone is global depends on its last generator.
  std::vector<std::pair<std::uint16_t, std::int16_t>> generators;
  std::vector<ModPlan> modulators;
};

struct PresetPlan {
  std::string name;
  std::uint16_t patch = 0, bank = 0;
  std::vector<ZonePlan> zones;
};

struct InstrumentPlan {
  std::string name;
  std::vector<ZonePlan> zones;
};

struct SamplePlan {
  std::string name = "sample";
  // Addresses count sample points from the start of the sample data, not bytes.
  std::uint32_t start = 0, end = 0, loop_start = 0, loop_end = 0, rate = 44100;
  std::uint8_t pitch = 60;
  std::int8_t correction = 0;
  std::uint16_t link = 0, type = 1;
};

struct BankPlan {
  // The version bytes are two little-endian words, major 2 and minor 1.
  std::vector<SubChunk> info{{"ifil", {2, 0, 1, 0}}, {"INAM", {'T', 'e', 's', 't', 0, 0}}};
  Bytes sample_bytes;
  std::vector<PresetPlan> presets;
  std::vector<InstrumentPlan> instruments;
  std::vector<SamplePlan> samples;

  Layout layout() const;
  Bytes bytes() const { return layout().bytes(); }
};

inline SubChunk* ListChunk::find(const std::string& id) {
  auto it = std::find_if(subs.begin(), subs.end(), [&](const SubChunk& s) { return s.id == id; });
  return it == subs.end() ? nullptr : &*it;
}

// Does nothing when the ID is absent. The list's size needs no update, as it is computed on
// writing.
inline void ListChunk::remove(const std::string& id) {
  std::erase_if(subs, [&](const SubChunk& s) { return s.id == id; });
}

// The type must be present, since the result of the search is dereferenced unchecked.
inline ListChunk& Layout::list(const std::string& type) {
  return *std::find_if(lists.begin(), lists.end(), [&](const ListChunk& l) { return l.type == type; });
}

namespace detail {

inline void put_code(Bytes& out, const std::string& code) { put_name(out, code, 4); }

}  // namespace detail

inline Bytes Layout::bytes(bool pad_odd) const {
  Bytes body;
  detail::put_code(body, form);
  for (const auto& list : lists) {
    Bytes inner;
    // The list type counts towards the list's size, so it goes into the inner buffer and not into
    // the header.
    detail::put_code(inner, list.type);
    for (const auto& sub : list.subs) {
      detail::put_code(inner, sub.id);
      put_u32(inner, sub.declared_size.value_or(static_cast<std::uint32_t>(sub.data.size())));
      inner.insert(inner.end(), sub.data.begin(), sub.data.end());
      // The pad byte adds to the list's size but not to the sub-chunk's own.
      if (pad_odd && sub.data.size() % 2 == 1) inner.push_back(0);
    }
    detail::put_code(body, list.code);
    put_u32(body, list.declared_size.value_or(static_cast<std::uint32_t>(inner.size())));
    body.insert(body.end(), inner.begin(), inner.end());
  }
  Bytes out;
  detail::put_code(out, riff);
  // Covers the form type and the lists but not these eight header bytes. It has no override, so
  // forging it means editing the output.
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// 16-bit little-endian sample bytes.
inline Bytes sample_bytes(const std::vector<std::int16_t>& points) {
  Bytes out;
  for (auto p : points) put_u16(out, static_cast<std::uint16_t>(p));
  return out;
}

namespace detail {

// A bag record holds the indices where a zone's generators and modulators begin; the next record's
// indices end them. Counting continues across owners: zones with 2 and 1 generators give bag
// indices 0, 2 and a closing 3.
template <typename Owner>
inline void put_zones(const std::vector<Owner>& owners, Bytes& bag, Bytes& gen, Bytes& mod) {
  std::uint32_t gens = 0, mods = 0;
  for (const auto& owner : owners) {
    for (const auto& zone : owner.zones) {
      put_u16(bag, gens);
      put_u16(bag, mods);
      for (auto [type, value] : zone.generators) {
        put_u16(gen, type);
        put_u16(gen, static_cast<std::uint16_t>(value));
        ++gens;
      }
      for (const auto& m : zone.modulators) {
        put_u16(mod, m.source);
        put_u16(mod, m.destination);
        put_u16(mod, static_cast<std::uint16_t>(m.amount));
        put_u16(mod, m.amount_source);
        put_u16(mod, m.transform);
        ++mods;
      }
    }
  }
  // The closing bag record ends the last zone. The generator and modulator lists get a zero record
  // each, of 4 and 10 bytes, that no zone refers to.
  put_u16(bag, gens);
  put_u16(bag, mods);
  put_u32(gen, 0);
  mod.resize(mod.size() + 10, 0);
}

inline std::uint16_t zone_total(const auto& owners) {
  std::size_t n = 0;
  for (const auto& o : owners) n += o.zones.size();
  return static_cast<std::uint16_t>(n);
}

}  // namespace detail

inline Layout BankPlan::layout() const {
  Layout layout;
  layout.lists.push_back({"INFO", info});
  layout.lists.push_back({"sdta", {{"smpl", sample_bytes}}});

  Bytes phdr, pbag, pgen, pmod, inst, ibag, igen, imod, shdr;
  std::uint16_t zone = 0;
  for (const auto& p : presets) {
    put_name(phdr, p.name);
    put_u16(phdr, p.patch);
    put_u16(phdr, p.bank);
    // The index of the preset's first zone; the next record's index ends its span. A preset
    // without zones therefore shares its index with the one after it.
    put_u16(phdr, zone);
    // Twelve unused bytes complete the 38-byte preset record.
    phdr.resize(phdr.size() + 12, 0);
    zone = static_cast<std::uint16_t>(zone + p.zones.size());
  }
  // The closing record's zone index ends the last real preset's span, so it must equal the total
  // number of zones.
  put_name(phdr, "EOP");
  put_u16(phdr, 0);
  put_u16(phdr, 0);
  put_u16(phdr, detail::zone_total(presets));
  phdr.resize(phdr.size() + 12, 0);
  detail::put_zones(presets, pbag, pgen, pmod);

  // Instruments have a bag list of their own, so numbering restarts.
  zone = 0;
  for (const auto& i : instruments) {
    put_name(inst, i.name);
    put_u16(inst, zone);
    zone = static_cast<std::uint16_t>(zone + i.zones.size());
  }
  put_name(inst, "EOI");
  put_u16(inst, detail::zone_total(instruments));
  detail::put_zones(instruments, ibag, igen, imod);

  // Each header takes 46 bytes: name 20, five addresses and rates 20, pitch and correction 2, link
  // and type 4.
  auto put_header = [&](const SamplePlan& s) {
    put_name(shdr, s.name);
    for (auto v : {s.start, s.end, s.loop_start, s.loop_end, s.rate}) put_u32(shdr, v);
    shdr.push_back(s.pitch);
    shdr.push_back(static_cast<std::uint8_t>(s.correction));
    put_u16(shdr, s.link);
    put_u16(shdr, s.type);
  };
  for (const auto& s : samples) put_header(s);
  // Written even when there are no samples, so the table is never empty.
  put_header(SamplePlan{.name = "EOS", .rate = 0, .pitch = 0, .type = 0});

  // The lists are written in the order INFO, sdta, pdta, which the reader insists on.
  layout.lists.push_back({"pdta",
                          {{"phdr", phdr},
                           {"pbag", pbag},
                           {"pmod", pmod},
                           {"pgen", pgen},
                           {"inst", inst},
                           {"ibag", ibag},
                           {"imod", imod},
                           {"igen", igen},
                           {"shdr", shdr}}});
  return layout;
}

// One preset (0:0 "Piano") playing one instrument ("Inst") with one region over one looped sample
// of 100 points (start 0, end 80, loop 10..70) of a sawtooth.
inline BankPlan minimal_bank() {
  BankPlan plan;
  std::vector<std::int16_t> points(100);
  // Rises from -10000 in steps of 300 and wraps at i = 67, where 20100 % 20000 - 10000 gives
  // -9900. The subtraction is unsigned, and the cast brings back the negative values.
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = static_cast<std::int16_t>(i * 300 % 20000 - 10000);
  plan.sample_bytes = sample_bytes(points);
  plan.samples.push_back({.name = "saw", .start = 0, .end = 80, .loop_start = 10, .loop_end = 70});
  // Each zone's only generator is its link, 53 or 41, which makes it a local zone that yields one
  // region.
  plan.instruments.push_back({"Inst", {{{{53, 0}}, {}}}});
  plan.presets.push_back({"Piano", 0, 0, {{{{41, 0}}, {}}}});
  return plan;
}

}  // namespace timbrel::testing
