/*
 * Finds the worker program and its assets, decides whether the source address may be fetched, and
 * downloads it. Failures come back as text that the job can report as it stands. download_source
 * does not check its address, so source_allowed has to pass first. That check reads the address
 * twice, once by hand and once with libcurl's parser, and refuses it when the two disagree on the
 * host.
 */
#include "engine/jobs/separate_inputs.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/utf8.h"
#include "engine/jobs/downloads.h"
#include "engine/jobs/encoder_program.h"
#include "engine/jobs/http_agent.h"
#include "engine/settings/origin_rules.h"

namespace native_engine::jobs {
namespace fs = std::filesystem;
namespace {

using harmalux::json::field;
using harmalux::json::Presence;

// stat follows symbolic links, so a link to a missing target counts as absent, while a directory
// counts as present.
bool exists(const char* path) {
  struct stat info{};
  return ::stat(path, &info) == 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string> split_at_commas(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const auto comma = text.find(',');
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of the address as the HTTP client reads it, or none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  // The string belongs to libcurl and has to be released with curl_free, once it has been copied.
  curl_free(text);
  return out;
}

// The scheme and "host[:port]" that the HTTP client will connect to, when it can read the address.
std::optional<std::pair<std::string, std::string>> client_authority(std::string_view address) {
  const std::unique_ptr<CURLU, UrlFree> url(curl_url());
  // libcurl needs a terminated string, hence the copy. source_allowed has already refused NUL
  // bytes, so the text cannot be cut short here.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  std::string authority = *host;
  // A missing port is normal and leaves the bare host. An explicit one is kept, so "host:8443"
  // compares as "host:8443" and not as "host".
  if (const auto port = url_part(url.get(), CURLUPART_PORT)) authority += ":" + *port;
  return std::pair{*scheme, authority};
}

}  // namespace

harmalux::json::Outcome read_into(const harmalux::json::Value& value, MlFile& file) {
  static constexpr std::array FIELDS{
      field<&MlFile::url>("url", Presence::defaulted),
      field<&MlFile::parts>("parts", Presence::defaulted),
      field<&MlFile::sha256>("sha256"),
      field<&MlFile::file>("file", Presence::defaulted),
  };
  return harmalux::json::read_record(value, file, "struct MlFile", FIELDS);
}

harmalux::json::Outcome read_into(const harmalux::json::Value& value, MlManifest& manifest) {
  static constexpr std::array FIELDS{
      field<&MlManifest::version>("version"),
      field<&MlManifest::runtime>("runtime"),
      field<&MlManifest::models>("models"),
  };
  return harmalux::json::read_record(value, manifest, "struct MlManifest", FIELDS);
}

std::expected<fs::path, std::string> sidecar() {
  // A set variable is final: when it names a missing file the call fails and does not fall back to
  // the program beside the app.
  if (const char* named = std::getenv("HARMALUX_ML_BIN")) {
    // Whether it is a program that runs shows when it is started.
    if (exists(named)) return fs::path(named);
    return std::unexpected(fmt::format("HARMALUX_ML_BIN points at nothing: {}", harmalux::utf8::lossy(named)));
  }
  std::error_code error;
  // The link leads to the running executable itself, so the result depends neither on the working
  // directory nor on how the app was started.
  fs::path own = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(fmt::format("cannot find the app itself: {}", error.message()));
  own.replace_filename("harmalux-ml");
  if (exists(own.c_str())) return own;
  return std::unexpected(std::string("this Harmalux app cannot separate stems yet: update it"));
}

std::expected<Assets, std::string> find_assets() {
  const char* models = std::getenv("HARMALUX_ML_MODELS");
  const char* runtime = std::getenv("HARMALUX_ML_RUNTIME");
  // Both variables are needed; one alone counts as none. The paths are not looked at here.
  if (models && runtime) return Assets{models, runtime};
  // Fetching the assets is not built yet; the manifest is still read, so that a broken download
  // host is named as the cause.
  const auto manifest = read_manifest<MlManifest>(download_host() + "/downloads/ml/manifest.json",
                                                  "the list of separation models");
  if (!manifest) return std::unexpected(manifest.error());
  if (harmalux::paths::cache_dir().empty()) return std::unexpected(std::string("no folder for the separation models"));
  return std::unexpected(std::string("stem separation does not run on this computer yet"));
}

std::string source_extension(std::string_view source_url) {
  // The query and fragment go first, since they may hold slashes and dots of their own:
  // "/a/song.mp3?v=1.2" gives "mp3".
  const std::string_view address = source_url.substr(0, source_url.find_first_of("?#"));
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the piece.
  const std::string_view piece = address.substr(address.rfind('/') + 1);
  const auto dot = piece.rfind('.');
  if (dot == std::string_view::npos) return "audio";
  const std::string_view extension = piece.substr(dot + 1);
  // The check below 0x80 keeps this to ASCII whatever the locale makes of isalnum. No slash or dot
  // can therefore get into the temporary file's name.
  const bool plain = std::ranges::all_of(extension, [](unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; });
  // all_of is true for an empty range, so "song." needs the test for emptiness. "flac" passes the
  // length limit, a six-letter extension becomes "audio".
  if (extension.empty() || extension.size() > 5 || !plain) return "audio";
  return std::string(extension);
}

std::expected<TempFile, std::string> source_file_for(std::string_view source_url) {
  return TempFile::make(fmt::format("source.{}", source_extension(source_url)));
}

bool source_allowed(std::string_view url, std::string_view configured_origins) {
  // Blanks and control characters are read differently by different parsers: none are taken.
  if (std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return false;
  const auto separator = url.find("://");
  // The comparison is exact, so "HTTPS" in capitals is refused too.
  if (separator == std::string_view::npos || url.substr(0, separator) != "https") return false;
  const std::string_view rest = url.substr(separator + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of("@\\") != std::string_view::npos) return false;
  const std::string origin = "https://" + lower(authority);
  // The built-in origins are joined to the configured ones, so both go through the same matching
  // rule.
  const auto allowed = split_at_commas(fmt::format("{},{}", configured_origins, SOURCE_DOWNLOAD_ORIGINS));
  if (!settings::origin_allowed(allowed, origin)) return false;
  // The host that was checked must be the host that gets fetched.
  const auto fetched = client_authority(url);
  return fetched && fetched->first == "https" && lower(fetched->second) == lower(authority);
}

std::expected<void, std::string> download_source(std::string_view url, const TempFile& file) {
  // No redirect is followed: the address that was checked is the only one fetched.
  HttpAgent agent(HttpSettings{std::chrono::seconds(3600), std::nullopt, std::nullopt, true, false});
  // Stays empty until a success status has arrived and the file is created. The second callback
  // writes through it unchecked and so relies on the first having returned true.
  std::optional<FileHandle> out;
  std::string failure;
  const BodySink sink{
      [&](long status, std::optional<std::uint64_t>) {
        // Only a success carries the audio: an error page or a redirect's body is never saved.
        if (!is_success(status)) {
          failure = fmt::format("the audio could not be downloaded: HTTP {}", status);
          return false;
        }
        auto made = file.create();
        if (!made) {
          failure = made.error();
          return false;
        }
        out = std::move(*made);
        return true;
      },
      [&](std::span<const std::uint8_t> piece) {
        if (auto written = out->write_all(piece); !written) {
          failure = fmt::format("the audio download broke off: {}", written.error());
          return false;
        }
        return true;
      },
  };
  const StreamEnd end = agent.get_stream(url, sink);
  // The callbacks' own text comes before the agent's error, because it names the actual cause,
  // such as the HTTP status or a failed write.
  if (!failure.empty()) return std::unexpected(failure);
  if (!end.error.empty()) {
    // began separates a download that never started from one that was cut off midway.
    if (!end.began) return std::unexpected(fmt::format("the audio could not be downloaded: {}", end.error));
    return std::unexpected(fmt::format("the audio download broke off: {}", end.error));
  }
  if (!out) return std::unexpected(std::string("the audio could not be downloaded: no answer"));
  // Closed by hand because an error can show up as late as the close, and the file must not pass
  // for complete then.
  if (auto closed = out->close(); !closed) {
    return std::unexpected(fmt::format("the audio download broke off: {}", closed.error()));
  }
  return {};
}

// The caller has to keep the returned folder until the stems are uploaded, since they are sent
// from inside it.
std::expected<TempDir, std::string> make_stems_folder() {
  auto folder = TempDir::make("stems");
  if (!folder) return std::unexpected(fmt::format("no room for the stems: {}", folder.error()));
  return folder;
}

}  // namespace native_engine::jobs
