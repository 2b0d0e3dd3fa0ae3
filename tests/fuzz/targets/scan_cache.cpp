// Reads any bytes as the plugin scan cache file; what reads must write back to text that reads
// the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/plugins/isolated/scan_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace isolated = native_engine::plugins::isolated;
  const auto cache = isolated::read_cache_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cache) return 0;
  const auto again = isolated::read_cache_text(isolated::cache_text(cache->entries));
  if (!again || again->entries != cache->entries) std::abort();
  return 0;
}
