// Reads any bytes as a page's binary message, then a clip frame's header; the parts must lie
// inside the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/protocol/frames.h"

namespace {

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace protocol = native_engine::protocol;
  const std::span<const std::uint8_t> message(data, size);
  const auto upload = protocol::read_upload(message);
  if (!inside(upload.header, message) || !inside(upload.payload, message)) std::abort();
  if (upload.kind == protocol::Upload::Kind::clip) (void)protocol::read_clip_header(upload.header);
  return 0;
}
