/*
 * Reads the bank's sample headers field by field, in the order the file stores them.
 */
#include "engine/synth/timbrel/sample_header.h"

namespace timbrel {

SampleHeader SampleHeader::read(BinaryReader& reader) {
  SampleHeader header;
  // The reads follow the record's layout and add up to 46 bytes: 20 for the name, 20 for five
  // 32-bit fields and 6 for the rest.
  header.name = reader.read_fixed_length_string(20);
  header.start = reader.read_i32();
  header.end = reader.read_i32();
  header.start_loop = reader.read_i32();
  header.end_loop = reader.read_i32();
  header.sample_rate = reader.read_i32();
  header.original_pitch = reader.read_u8();
  header.pitch_correction = reader.read_i8();
  header.link = reader.read_u16();
  header.type = reader.read_u16();
  return header;
}

std::vector<SampleHeader> SampleHeader::read_from_chunk(BinaryReader& reader, std::uint32_t size) {
  auto count = record_count(reader, size, 46, "the sample header list is invalid");
  std::vector<SampleHeader> headers;
  headers.reserve(count - 1);
  for (std::uint32_t i = 0; i + 1 < count; ++i) headers.push_back(read(reader));
  // The closing record is skipped, not left unread, so the reader ends up at the next sub-chunk.
  reader.discard_data(46);
  return headers;
}

}  // namespace timbrel
