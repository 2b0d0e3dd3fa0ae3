// Reads any bytes as the worker's job line; a refusal must say what is wrong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "worker/job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto job = harmalux_ml::read_job(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!job && job.error().empty()) std::abort();
  return 0;
}
