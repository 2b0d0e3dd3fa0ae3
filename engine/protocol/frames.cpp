/*
 * Slices a page's binary message into header and payload, decodes a clip's JSON header, and builds
 * the take frame sent the other way. read_upload copies nothing: the spans it returns point into
 * the caller's message, which must outlive them. Its header span is what read_clip_header expects
 * for a clip.
 */
#include "engine/protocol/frames.h"

#include <array>
#include <cstring>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_writer.h"

namespace native_engine::protocol {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

harmalux::json::Outcome read_into(const harmalux::json::Value& value, ClipHeader& out) {
  static constexpr std::array<harmalux::json::Field<ClipHeader>, 2> fields{
      harmalux::json::field<&ClipHeader::key>("key"), harmalux::json::field<&ClipHeader::name>("name")};
  return harmalux::json::read_record(value, out, "struct ClipHeader", fields);
}

Upload read_upload(std::span<const std::uint8_t> message) {
  // first() requires a count within the span, so a 2-byte message gives a 2-byte tag, which
  // matches neither name.
  const std::string_view tag = as_text(message.first(std::min<std::size_t>(4, message.size())));
  if (message.size() < FRAME_PREFIX_BYTES || (tag != "SFNT" && tag != "CLIP")) {
    return {Upload::Kind::soundfont, {}, message};
  }
  // Each byte is widened before its shift so that none is lost or turns negative: 10 01 00 00 in
  // hex gives 16 + 256 = 272.
  const std::uint64_t header_bytes = std::uint64_t{message[4]} | std::uint64_t{message[5]} << 8 |
                                     std::uint64_t{message[6]} << 16 | std::uint64_t{message[7]} << 24;
  // The prefix check above keeps this subtraction from wrapping. A 20-byte message leaves 12
  // bytes: a declared length of 12 means an empty payload, 13 gives an ignored upload.
  if (message.size() - FRAME_PREFIX_BYTES < header_bytes) return {};
  const auto header = message.subspan(FRAME_PREFIX_BYTES, static_cast<std::size_t>(header_bytes));
  const auto payload = message.subspan(FRAME_PREFIX_BYTES + header.size());
  return {tag == "SFNT" ? Upload::Kind::soundfont : Upload::Kind::clip, header, payload};
}

std::optional<ClipHeader> read_clip_header(std::span<const std::uint8_t> header) {
  const auto document = harmalux::json::parse(as_text(header));
  // The header is an object; the reader's array form of a record is no header.
  if (!document || document->kind() != harmalux::json::Kind::Object) return std::nullopt;
  auto clip = harmalux::json::read_as<ClipHeader>(*document);
  if (!clip) return std::nullopt;
  return std::move(*clip);
}

std::vector<std::uint8_t> take_frame(std::string_view id, std::span<const std::uint8_t> wav) {
  harmalux::json::Writer header;
  header.begin_object().key("id").string(id).end_object();
  const std::string& text = header.text();
  const auto length = static_cast<std::uint32_t>(text.size());
  std::vector<std::uint8_t> frame;
  frame.reserve(FRAME_PREFIX_BYTES + text.size() + wav.size());
  for (const char c : std::string_view("TAKE")) frame.push_back(static_cast<std::uint8_t>(c));
  // Lowest byte first, as read_upload expects: a length of 300 is written as 44, 1, 0, 0.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), text.begin(), text.end());
  frame.insert(frame.end(), wav.begin(), wav.end());
  return frame;
}

}  // namespace native_engine::protocol
