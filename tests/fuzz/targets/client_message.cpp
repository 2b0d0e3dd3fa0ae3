// Reads any bytes as a page's text message; a refusal must say where the problem is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/protocol/client_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = native_engine::protocol::read_client_message(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message && message.error().empty()) std::abort();
  return 0;
}
