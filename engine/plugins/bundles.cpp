/*
 * Works out where plugins of a format are installed, collects the bundles there and finds the
 * library file inside one. bundles_of walks the folders in the order plugin_folders gives them.
 * Directory errors are taken as codes, so an unreadable place is passed over instead of throwing.
 */
#include "engine/plugins/bundles.h"

#include <cstdlib>
#include <string>

namespace native_engine::plugins {
namespace fs = std::filesystem;

std::vector<fs::path> plugin_folders(std::string_view format) {
  // Appended rather than "." + string: GCC 12 at -O3 takes the latter for an overlapping copy.
  const std::string hidden = std::string(".").append(format);
  std::vector<fs::path> folders;
  // With HOME unset or empty the folder would become a path relative to the working directory, so
  // it is left out.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') folders.push_back(fs::path(home) / hidden);
  folders.push_back(fs::path("/usr/lib") / format);
  if (format == "vst3") folders.push_back(fs::path("/usr/local/lib") / format);
  // CLAP's own variable for further folders, ":"-separated; empty parts name no folder.
  if (const char* extra = std::getenv("CLAP_PATH"); format == "clap" && extra != nullptr) {
    std::string_view rest = extra;
    // "/a::/b" adds "/a" and "/b".
    while (!rest.empty()) {
      const std::size_t end = rest.find(':');
      if (const auto part = rest.substr(0, end); !part.empty()) folders.emplace_back(part);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return folders;
}

std::vector<fs::path> bundles_of(std::string_view format) {
  const std::string extension = std::string(".").append(format);
  std::vector<fs::path> bundles;
  for (const fs::path& folder : plugin_folders(format)) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) continue;
    for (auto at = fs::begin(entries); at != fs::end(entries); at.increment(error)) {
      if (error) break;
      // Files and directories both count, and subfolders are not searched.
      if (at->path().extension() == extension) bundles.push_back(at->path());
    }
  }
  return bundles;
}

std::optional<fs::path> bundle_library(const fs::path& bundle, const fs::path& binaries) {
  std::error_code error;
  if (fs::is_regular_file(bundle, error)) return bundle;
  fs::directory_iterator entries(bundle / binaries, error);
  if (error) return std::nullopt;
  for (auto at = fs::begin(entries); at != fs::end(entries); at.increment(error)) {
    if (error) break;
    std::error_code unreadable;
    // Directory order is unspecified, so "first" is not alphabetical. An entry whose type cannot
    // be read is passed over.
    if (at->is_regular_file(unreadable)) return at->path();
  }
  return std::nullopt;
}

}  // namespace native_engine::plugins
