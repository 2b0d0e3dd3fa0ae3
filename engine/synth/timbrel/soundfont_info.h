#pragma once
// The INFO list of a bank.

#include <cstdint>
#include <string>

#include "engine/synth/timbrel/binary_reader.h"

namespace timbrel {

struct SoundFontVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;

  static SoundFontVersion read(BinaryReader& reader);
};

struct SoundFontInfo {
  SoundFontVersion version;
  SoundFontVersion rom_version;
  std::string target_sound_engine;
  std::string bank_name;
  std::string rom_name;
  std::string creation_date;
  std::string author;
  std::string target_product;
  std::string copyright;
  std::string comments;
  std::string tools;

  // Reads the sub-chunks of a list whose "LIST" code, size and type were read; size counts the type.
  static SoundFontInfo read(BinaryReader& reader, std::uint32_t list_size);
};

// Reads "LIST", its size and its type; returns the size.
std::uint32_t read_list_header(BinaryReader& reader, const char* expected_type);

// Fails with the text every list uses for a code it does not know.
[[noreturn]] void fail_unknown_id(const std::string& id);

}  // namespace timbrel
