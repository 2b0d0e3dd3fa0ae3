/*
 * Reads a bank's INFO list into version numbers and text fields, and supplies the list header
 * check and the unknown-code failure that the other lists use too. The header is read first and
 * returns the list's size, which the caller then uses to know when to stop.
 */
#include "engine/synth/timbrel/soundfont_info.h"

#include <fmt/format.h>

namespace timbrel {

SoundFontVersion SoundFontVersion::read(BinaryReader& reader) {
  SoundFontVersion version;
  version.major = reader.read_u16();
  version.minor = reader.read_u16();
  return version;
}

// Leaves the reader just past the type, at the first sub-chunk. The returned size still includes
// the type's four bytes, which callers have to allow for.
std::uint32_t read_list_header(BinaryReader& reader, const char* expected_type) {
  if (reader.read_four_cc() != "LIST") fail("the LIST chunk was not found");
  auto size = reader.read_u32();
  auto type = reader.read_four_cc();
  if (type != expected_type)
    fail(fmt::format("the type of the LIST chunk must be '{}', but was '{}'", expected_type, type));
  return size;
}

void fail_unknown_id(const std::string& id) {
  fail(fmt::format("the INFO list contains an unknown ID '{}'", id));
}

SoundFontInfo SoundFontInfo::read(BinaryReader& reader, std::uint32_t list_size) {
  SoundFontInfo info;
  // The type's four bytes count towards the list size.
  auto begin = reader.position() - 4;
  // The size is tested only between sub-chunks, so one that begins inside the list is read in full
  // even if it ends beyond it.
  while (reader.position() - begin < list_size) {
    auto id = reader.read_four_cc();
    auto size = reader.read_u32();
    // The version sub-chunks are always four bytes, whatever their declared size.
    if (id == "ifil") {
      info.version = SoundFontVersion::read(reader);
      continue;
    }
    if (id == "iver") {
      info.rom_version = SoundFontVersion::read(reader);
      continue;
    }
    // Picks the field to fill, so the text is read in one place. An unknown code does not return
    // from its branch, so the pointer is set whenever the read is reached. A repeated code
    // overwrites the earlier text.
    std::string* text = nullptr;
    if (id == "isng") text = &info.target_sound_engine;
    else if (id == "INAM") text = &info.bank_name;
    else if (id == "irom") text = &info.rom_name;
    else if (id == "ICRD") text = &info.creation_date;
    else if (id == "IENG") text = &info.author;
    else if (id == "IPRD") text = &info.target_product;
    else if (id == "ICOP") text = &info.copyright;
    else if (id == "ICMT") text = &info.comments;
    else if (id == "ISFT") text = &info.tools;
    else fail_unknown_id(id);
    *text = reader.read_fixed_length_string(size);
  }
  return info;
}

}  // namespace timbrel
