#pragma once
// What a separation needs before its worker starts: the worker program, the models and the ONNX
// Runtime library it loads, the source audio fetched from an allowed host into a temporary file,
// and a temporary folder for the stems.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "engine/jobs/temp_dir.h"
#include "engine/jobs/temp_file.h"

namespace native_engine::jobs {

// Hosts that serve a separation's source besides the configured origins: the maker's own domain,
// whose storage also holds the site's uploaded audio.
inline constexpr std::string_view SOURCE_DOWNLOAD_ORIGINS = "https://*.harmalux.app";

// The two paths handed to the worker, unchanged.
struct Assets {
  std::string models;   // HARMALUX_ML_MODELS
  std::string runtime;  // HARMALUX_ML_RUNTIME
};

// One downloadable file of the separation assets' manifest.
struct MlFile {
  std::optional<std::string> url;
  std::vector<std::string> parts;
  std::string sha256;
  std::optional<std::string> file;
};

struct MlManifest {
  std::string version;
  std::map<std::string, MlFile> runtime;
  std::map<std::string, MlFile> models;
};

harmalux::json::Outcome read_into(const harmalux::json::Value& value, MlFile& file);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, MlManifest& manifest);

// HARMALUX_ML_BIN, else "harmalux-ml" beside the running program.
std::expected<std::filesystem::path, std::string> sidecar();

// HARMALUX_ML_MODELS with HARMALUX_ML_RUNTIME; without both, the reason separation cannot run.
std::expected<Assets, std::string> find_assets();

// The extension the source file keeps: the address's last path piece's, when it is a short run of
// ASCII letters and digits, else "audio".
std::string source_extension(std::string_view source_url);

// "source.{extension}" in the private temporary folder; nothing is created yet. The failure says
// why there is no private folder.
std::expected<TempFile, std::string> source_file_for(std::string_view source_url);

// Whether the address may be fetched: https on a host that the allowed origins (the configured
// ones, comma-separated) or the built-in download origins admit, read the same way by the check
// and by the HTTP client.
bool source_allowed(std::string_view url, std::string_view configured_origins);

// Fetches the address into the (not yet existing) file, over https, following no redirect.
std::expected<void, std::string> download_source(std::string_view url, const TempFile& file);

// The job's stems folder, or "no room for the stems: {}".
std::expected<TempDir, std::string> make_stems_folder();

}  // namespace native_engine::jobs
