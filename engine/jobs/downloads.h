#pragma once
// Files fetched from the maker's download host, guided by JSON manifests that give each file's
// address and SHA-256 digest. A file is downloaded once, checked, and kept; every later use checks
// the kept file against the manifest again before trusting it.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_record.h"
#include "engine/jobs/http_agent.h"

namespace native_engine::jobs {

// Plain http is allowed only where the caller says so.
enum class Transport { http_or_https, https_only };

struct ManifestFile {
  std::string url;
  std::string sha256;
};

// The tools manifest: a version and one file per platform key.
struct Manifest {
  std::string version;
  std::map<std::string, ManifestFile> files;
};

harmalux::json::Outcome read_into(const harmalux::json::Value& value, ManifestFile& file);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, Manifest& manifest);

// A version may name a file of its own, never a path: letters, digits, ".", "_", "+" and "-", at
// most 64 of them, and neither "." nor "..".
bool is_safe_version(std::string_view version);

// The settings of every manifest read and download.
HttpSettings download_http_settings(Transport transport);

// The body of a manifest, or "{label} could not be read: {}".
std::expected<std::string, std::string> fetch_manifest_text(std::string_view url, std::string_view label,
                                                            Transport transport);

// "{label} could not be read: {}" or "{label} is unreadable: {}".
template <class T>
std::expected<T, std::string> read_manifest(std::string_view url, std::string_view label,
                                            Transport transport = Transport::http_or_https) {
  const auto text = fetch_manifest_text(url, label, transport);
  if (!text) return std::unexpected(text.error());
  auto unreadable = [&](const harmalux::json::Problem& problem) {
    return std::unexpected(std::string(label) + " is unreadable: " + harmalux::json::describe(*text, problem));
  };
  const auto document = harmalux::json::parse(*text);
  if (!document) return unreadable(document.error());
  auto manifest = harmalux::json::read_as<T>(*document);
  if (!manifest) return unreadable(manifest.error());
  return std::move(*manifest);
}

// The share of the file downloaded so far, 0 to 1.
using DownloadProgress = std::function<void(float)>;

// The destination, when something is there whose digest matches; otherwise the file downloaded from
// the addresses in order, checked, and moved into place in one rename. Calls for one destination
// wait for each other; each download writes a temporary file of its own.
std::expected<void, std::string> fetch_verified_parts(const std::vector<std::string>& urls, std::string_view sha256,
                                                      const std::filesystem::path& destination, bool executable,
                                                      std::string_view label, const DownloadProgress& progress,
                                                      Transport transport = Transport::http_or_https);

std::expected<void, std::string> fetch_verified(const std::string& url, std::string_view sha256,
                                                const std::filesystem::path& destination, bool executable,
                                                std::string_view label, const DownloadProgress& progress,
                                                Transport transport = Transport::http_or_https);

// 64 lowercase hexadecimal digits, or the system's text.
std::expected<std::string, std::string> sha256_of(const std::filesystem::path& path);

}  // namespace native_engine::jobs
