// Reads any bytes as a job ticket and judges it for a page's origin.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "engine/jobs/job_ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = harmalux::json;
  const auto document = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  const auto ticket = json::read_as<native_engine::jobs::JobTicket>(*document);
  if (ticket) (void)native_engine::jobs::refusal(*ticket, "https://site.app");
  return 0;
}
