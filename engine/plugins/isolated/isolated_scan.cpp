/*
 * Decides how a bundle is examined and what is remembered of it. scan tries the in-process switch
 * first, then the cache, and only then a child process, whose result it stores. read_answer finds
 * the plugin list in the child's output, which may also hold lines printed by the plugin.
 */
#include "engine/plugins/isolated/isolated_scan.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/json_reader.h"
#include "base/log.h"
#include "engine/plugins/main_thread.h"
#include "engine/plugins/isolated/scan_cache.h"

namespace native_engine::plugins::isolated {
namespace fs = std::filesystem;
namespace {

std::atomic<std::int64_t> answer_seconds{ANSWER_TIME_LIMIT.count()};

bool in_process() {
  const char* value = std::getenv("HARMALUX_ENGINE_SCAN_IN_PROCESS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Returns a copy, so the caller can move the plugins out of it after the lock is released.
std::optional<CacheEntry> cached(const std::string& key) {
  CacheMap& map = cache();
  const std::scoped_lock lock(map.mutex);
  const auto found = map.entries.find(key);
  if (found == map.entries.end()) return std::nullopt;
  return found->second;
}

void remember(const std::string& key, CacheEntry entry) {
  CacheMap& map = cache();
  // Held through the save as well, so that two scans finishing together write the file one after
  // the other, each with the map as it then stands.
  const std::scoped_lock lock(map.mutex);
  map.entries.insert_or_assign(key, std::move(entry));
  save_cache(map.entries);
}

}  // namespace

void set_answer_time_limit(std::chrono::seconds limit) { answer_seconds.store(limit.count()); }

std::vector<PluginInfo> scan(std::string_view kind, const fs::path& bundle, const Examiner& examiner) {
  // This path neither reads nor fills the cache. No result from the main thread counts as no
  // plugins.
  if (in_process()) return on_main([&] { return examiner(bundle); }).value_or(std::vector<PluginInfo>{});

  const std::string key = cache_key(kind, bundle);
  // Read before the examination: if the bundle gets a newer time meanwhile, the entry keeps the
  // old one and the next scan examines it again.
  const std::uint64_t time = modified(bundle);
  // Any difference counts as a change, so a bundle replaced by one with an earlier time is
  // examined again too.
  if (auto entry = cached(key); entry && entry->modified == time) {
    if (entry->plugins) return std::move(*entry->plugins);
    harmalux::log::failure("plugins", "skipped {} (it failed before: {})", bundle.string(),
                           entry->error.value_or("unknown"));
    return {};
  }

  // No lock is held while the child runs.
  auto found = scan_in_child(kind, bundle, std::chrono::seconds(answer_seconds.load()));
  // Nothing is remembered here, so the next scan starts a child for this bundle again.
  if (!found && !found.error().bundles_own) {
    harmalux::log::failure("plugins", "{}: {}", bundle.string(), found.error().text);
    return {};
  }
  if (!found) {
    harmalux::log::failure("plugins", "{}: {} \u2014 left out until it changes", bundle.string(), found.error().text);
    remember(key, {time, std::nullopt, found.error().text});
    return {};
  }
  // The list is copied into the cache because it is still returned below.
  remember(key, {time, *found, std::nullopt});
  return std::move(*found);
}

std::expected<std::vector<PluginInfo>, std::string> read_answer(std::string_view output) {
  std::size_t end = output.size();
  while (true) {
    // Lines are taken from the end. For "noise\n[]\n", end is 9 and the first line is empty; then
    // end is 8, begin is 6 and the line is "[]". The test for 0 keeps end - 1 from wrapping round
    // and searching the whole text.
    const std::size_t newline = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = output.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      const auto document = harmalux::json::parse(line);
      // The last line starting with "[" decides: if it cannot be read, no earlier line is tried.
      if (!document) {
        return std::unexpected(fmt::format("the scanner's answer was unreadable: {}",
                                           harmalux::json::describe(line, document.error())));
      }
      auto plugins = harmalux::json::read_as<std::vector<PluginInfo>>(*document);
      if (!plugins) {
        return std::unexpected(fmt::format("the scanner's answer was unreadable: {}",
                                           harmalux::json::describe(line, plugins.error())));
      }
      return std::move(*plugins);
    }
    if (begin == 0) return std::unexpected(std::string("the scanner said nothing"));
    end = begin - 1;
  }
}

}  // namespace native_engine::plugins::isolated
