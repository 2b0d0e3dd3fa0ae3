/*
 * Settles which encoder program to run and returns its path. A program named in the environment
 * wins outright; otherwise ffmpeg_path reads the manifest from download_host, picks this
 * platform's entry and has fetch_verified keep a checked copy in the tools folder.
 */
#include "engine/jobs/encoder_program.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/paths.h"
#include "engine/jobs/downloads.h"

namespace native_engine::jobs {
namespace {

// A home folder given as a relative path would put the kept encoder under the working folder.
bool has_tools_folder() { return harmalux::paths::tools_dir().is_absolute(); }

}  // namespace

std::string download_host() {
  const char* configured = std::getenv("HARMALUX_DOWNLOAD_URL");
  // An empty variable counts as unset. The loop below strips every trailing slash, so appending a
  // path that starts with one never doubles it.
  std::string host = configured && *configured ? configured : "https://harmalux.app";
  while (host.ends_with('/')) host.pop_back();
  return host;
}

std::expected<std::filesystem::path, std::string> ffmpeg_path() {
  if (const char* named = std::getenv("HARMALUX_FFMPEG")) {
    std::error_code error;
    // The error_code overload reports a failed lookup as false instead of throwing. A variable set
    // to an empty text also ends in the failure below, not in a download.
    if (std::filesystem::exists(named, error)) return std::filesystem::path(named);
    return std::unexpected(fmt::format("HARMALUX_FFMPEG points at nothing: {}", named));
  }
  if (!has_tools_folder()) return std::unexpected(std::string("no folder for the app's tools"));
  // The program that gets run comes only over https, and only when its digest matches.
  const auto manifest = read_manifest<Manifest>(download_host() + "/downloads/tools/ffmpeg/manifest.json",
                                                "the encoder's list", Transport::https_only);
  if (!manifest) return std::unexpected(manifest.error());
  const auto entry = manifest->files.find(std::string(ENCODER_PLATFORM));
  if (entry == manifest->files.end()) return std::unexpected(std::string("no encoder for this computer yet"));
  // With the version in the name, a new release gets a file of its own beside the older one.
  const std::filesystem::path destination = harmalux::paths::tools_dir() / fmt::format("ffmpeg-{}", manifest->version);
  if (auto fetched = fetch_verified(entry->second.url, entry->second.sha256, destination, true, "encoder", {},
                                    Transport::https_only);
      !fetched) {
    return std::unexpected(fetched.error());
  }
  return destination;
}

}  // namespace native_engine::jobs
