#pragma once
// The remembered results of examining plugin bundles, keyed by kind and bundle path with the
// bundle's modification time, kept in memory for the process and in a JSON file between runs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/plugins/plugin_info.h"

namespace native_engine::plugins::isolated {

struct CacheEntry {
  std::uint64_t modified = 0;
  std::optional<std::vector<PluginInfo>> plugins;  // none when the examination failed
  std::optional<std::string> error;                // none when it succeeded

  bool operator==(const CacheEntry&) const = default;
};

using CacheEntries = std::map<std::string, CacheEntry>;

struct Cache {
  CacheEntries entries;
};

// The process-wide map, read from the cache file at its first use.
struct CacheMap {
  std::mutex mutex;
  CacheEntries entries;
};
CacheMap& cache();

// "kind|path", the path's bytes made valid UTF-8.
std::string cache_key(std::string_view kind, const std::filesystem::path& bundle);

// HARMALUX_ENGINE_SCAN_CACHE when set (even empty or relative), else plugin-scan.json in the cache
// folder; none when there is neither.
std::optional<std::filesystem::path> cache_path();

// Whole seconds since 1970: the latest of the bundle itself, its "Contents/Info.plist" and the
// library files inside it (so that replacing a bundle's library counts as a change); 0 when none of
// them can be read.
std::uint64_t modified(const std::filesystem::path& bundle);

// The file's text: pretty-printed with two spaces, no line feed after the final brace.
std::string cache_text(const CacheEntries& entries);
// None when the text does not follow the reading rules.
std::optional<Cache> read_cache_text(std::string_view text);

// Writes the whole map to the cache file through a temporary file and a rename; errors are ignored.
void save_cache(const CacheEntries& entries);

harmalux::json::Outcome read_into(const harmalux::json::Value& value, CacheEntry& entry);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, Cache& cache);

}  // namespace native_engine::plugins::isolated
