/*
 * Stores scan results in a map and in a JSON file, and computes the key and the time by which an
 * entry is found and checked. The first call to cache loads the file; later calls return the same
 * map. save_cache writes the whole map through cache_text, and read_cache_text turns such text
 * back into entries through the read_into overloads. Nothing here takes the map's mutex, so
 * callers hold it while they use the entries or pass them to save_cache.
 */
#include "engine/plugins/isolated/scan_cache.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/json_writer.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "engine/plugins/plugin_text.h"

namespace native_engine::plugins::isolated {
namespace fs = std::filesystem;
namespace json = harmalux::json;
namespace {

// Gives 0 for a path that cannot be read or a time before 1970, which can never raise the maximum
// taken in modified. Links are followed, so the target's time counts.
std::uint64_t seconds_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

// The library folders of CLAP and VST3 bundles on this system and on macOS.
constexpr std::array<std::string_view, 2> LIBRARY_FOLDERS = {"Contents/MacOS", "Contents/x86_64-linux"};

// A missing file and an unreadable text both give an empty map, so bundles are simply examined
// afresh.
CacheEntries read_cache_file() {
  const auto path = cache_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto cache = read_cache_text(text);
  return cache ? std::move(cache->entries) : CacheEntries{};
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// The opening brace is not indented, since the caller has already indented that line; level is the
// depth of the closing brace.
void append_plugin(std::string& out, const PluginInfo& info, int level) {
  const std::array<std::pair<std::string_view, const std::string*>, 5> fields = {{
      {"id", &info.id}, {"name", &info.name}, {"vendor", &info.vendor}, {"kind", &info.kind}, {"format", &info.format},
  }};
  out += "{\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    indent(out, level + 1);
    json::append_string(out, fields[i].first);
    out += ": ";
    json::append_string(out, *fields[i].second);
    // JSON allows no comma after the last member, so the last of the five fields gets only the
    // line feed.
    out += i + 1 < fields.size() ? ",\n" : "\n";
  }
  indent(out, level);
  out += "}";
}

void append_entry(std::string& out, const CacheEntry& entry, int level) {
  out += "{\n";
  indent(out, level + 1);
  out += "\"modified\": " + std::to_string(entry.modified) + ",\n";
  indent(out, level + 1);
  out += "\"plugins\": ";
  // null means the examination failed and [] that it found no plugins; the two must stay apart,
  // because scan treats an entry without a list as a failure.
  if (!entry.plugins) {
    out += "null";
  } else if (entry.plugins->empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < entry.plugins->size(); ++i) {
      indent(out, level + 2);
      append_plugin(out, (*entry.plugins)[i], level + 2);
      out += i + 1 < entry.plugins->size() ? ",\n" : "\n";
    }
    indent(out, level + 1);
    out += "]";
  }
  out += ",\n";
  indent(out, level + 1);
  out += "\"error\": ";
  if (entry.error) {
    json::append_string(out, *entry.error);
  } else {
    out += "null";
  }
  out += "\n";
  indent(out, level);
  out += "}";
}

json::Outcome read_entries(const json::Value& value, Cache& cache) {
  if (value.kind() != json::Kind::Object) return std::unexpected(json::invalid_type(value, "a map"));
  cache.entries.clear();
  for (const json::Member& member : value.members()) {
    CacheEntry entry;
    // One bad entry ends the reading with its error instead of being skipped.
    if (auto read = read_into(member.value, entry); !read) return read;
    // If a key comes up twice, the later entry replaces the earlier.
    cache.entries.insert_or_assign(std::string(member.key), std::move(entry));
  }
  return {};
}

}  // namespace

CacheMap& cache() {
  // A static local is initialised once even when several threads arrive together, so the file is
  // read a single time.
  static CacheMap* map = [] {
    auto* made = new CacheMap;  // lives as long as the process; scans may run while it ends
    made->entries = read_cache_file();
    return made;
  }();
  return *map;
}

std::string cache_key(std::string_view kind, const fs::path& bundle) {
  return std::string(kind) + "|" + lossy_utf8(bundle.string());
}

std::optional<fs::path> cache_path() {
  if (const char* value = std::getenv("HARMALUX_ENGINE_SCAN_CACHE"); value != nullptr) {
    // A value that is not valid UTF-8 is treated as if the variable were not set.
    if (harmalux::utf8::is_valid(value)) return fs::path(value);
  }
  // Without a cache folder there is no cache file: the cache lives in memory only.
  const fs::path folder = harmalux::paths::cache_dir();
  if (folder.empty()) return std::nullopt;
  return folder / "plugin-scan.json";
}

std::uint64_t modified(const fs::path& bundle) {
  // With the bundle at 100, its Info.plist at 120 and a library at 150, the result is 150. For a
  // bundle that is a plain file the inner paths do not exist, and its own time is the result.
  std::uint64_t latest = std::max(seconds_of(bundle), seconds_of(bundle / "Contents" / "Info.plist"));
  for (std::string_view folder : LIBRARY_FOLDERS) {
    std::error_code error;
    fs::directory_iterator entries(bundle / folder, error);
    if (error) continue;
    // Advanced with an error code because ++ would throw; after an error the times gathered so far
    // still count.
    for (auto at = fs::begin(entries); at != fs::end(entries); at.increment(error)) {
      if (error) break;
      latest = std::max(latest, seconds_of(at->path()));
    }
  }
  return latest;
}

// The map is ordered by key, so equal entries give the same text.
std::string cache_text(const CacheEntries& entries) {
  std::string out = "{\n  \"entries\": ";
  if (entries.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    std::size_t written = 0;
    for (const auto& [key, entry] : entries) {
      indent(out, 2);
      json::append_string(out, key);
      out += ": ";
      append_entry(out, entry, 2);
      // Counted before the comparison: of two entries, the first makes it 1 and gets a comma, the
      // second makes it 2 and gets none.
      out += ++written < entries.size() ? ",\n" : "\n";
    }
    out += "  }";
  }
  out += "\n}";
  return out;
}

std::optional<Cache> read_cache_text(std::string_view text) {
  const auto document = json::parse(text);
  if (!document) return std::nullopt;
  auto cache = json::read_as<Cache>(*document);
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

void save_cache(const CacheEntries& entries) {
  const auto path = cache_path();
  // An empty path turns saving off, and results then last only as long as the process.
  if (!path || path->empty()) return;
  std::error_code error;
  // A bare file name has no parent to create. A failure here is not checked, as the write below
  // would then fail as well.
  if (path->has_parent_path()) fs::create_directories(path->parent_path(), error);
  static_cast<void>(harmalux::paths::write_file_atomically(*path, cache_text(entries)));
}

// The plugins and error fields may be absent from the text.
json::Outcome read_into(const json::Value& value, CacheEntry& entry) {
  static constexpr std::array<json::Field<CacheEntry>, 3> FIELDS = {
      json::field<&CacheEntry::modified>("modified"),
      json::field<&CacheEntry::plugins>("plugins", json::Presence::defaulted),
      json::field<&CacheEntry::error>("error", json::Presence::defaulted),
  };
  return read_record(value, entry, "struct CacheEntry", FIELDS);
}

// The entries have free keys rather than fixed fields, so read_entries handles them in place of a
// member pointer.
json::Outcome read_into(const json::Value& value, Cache& cache) {
  static constexpr std::array<json::Field<Cache>, 1> FIELDS = {
      json::Field<Cache>{"entries", json::Presence::required, &read_entries},
  };
  return read_record(value, cache, "struct Cache", FIELDS);
}

}  // namespace native_engine::plugins::isolated
