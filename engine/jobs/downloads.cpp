/*
 * Fetches files over HTTP and gives one its final name only after its SHA-256 digest has matched.
 * fetch_verified_parts takes the destination's lock, returns early when the kept file already
 * matches, and otherwise streams the addresses one after another through download_into into a
 * single temporary file. A Download carries the bytes from the HTTP sink through a buffer to that
 * file and to the digest. After the last part come the digest check, the mode, the close and the
 * rename, in that order. The read_into overloads turn parsed manifest JSON into the structs that
 * supply addresses and digests.
 */
#include "engine/jobs/downloads.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/paths.h"
#include "engine/jobs/file_handle.h"

namespace native_engine::jobs {
namespace {

using harmalux::json::field;

// A running digest: add may be called many times, hex once at the end, because finalising the
// context closes it to further bytes.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void add(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    std::string text;
    // Two digits per byte, zero-padded: the byte 10 becomes "0a", so 32 bytes give 64 digits.
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// Ignores letter case, since a manifest may spell its digest in capitals while hex() writes
// lowercase. The casts matter: tolower is undefined for a negative char.
bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One lock per destination, for the life of the process.
std::mutex& lock_for(const std::filesystem::path& destination) {
  // The guard covers only the map lookup; the caller locks the returned mutex afterwards, so a
  // long download never blocks lookups for other destinations.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::scoped_lock hold(guard);
  // Normalising makes "a/./b" and "a/b" share one lock. Entries are never erased, so the returned
  // reference stays valid.
  auto& lock = locks[destination.lexically_normal().string()];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// Beside the destination, with a name no other download of this process or another one takes.
std::filesystem::path temporary_beside(const std::filesystem::path& destination) {
  // The process id tells processes apart and the counter tells calls within one process apart:
  // "tool" in process 4242 gives "tool.4242-0.part", then "tool.4242-1.part". Staying in the
  // destination's folder keeps the final rename within one directory.
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return destination.parent_path() /
         fmt::format("{}.{}-{}.part", destination.filename().string(), ::getpid(), n);
}

// Bytes gather up to this size (1,048,576) before a write, so small network pieces don't each cost
// a system call.
constexpr std::size_t PIECE = 1 << 20;

// The state of one part's transfer. The file and the digest are borrowed and shared by all parts
// of a download; the remaining counters, the buffer and the failure text start afresh for each
// part.
struct Download {
  FileHandle& file;
  Sha256& digest;
  std::string_view label;
  const DownloadProgress& progress;
  std::size_t index;
  std::size_t count;
  std::string failure;  // a final text that is not the client's
  std::optional<std::uint64_t> expected;
  std::uint64_t received = 0;
  std::vector<std::uint8_t> buffer;

  bool write(std::span<const std::uint8_t> bytes) {
    if (auto written = file.write_all(bytes); !written) {
      failure = written.error();
      return false;
    }
    // The digest sees exactly the bytes that went into this file.
    digest.add(bytes);
    return true;
  }

  // Also needed once after the stream ends, as the last bytes rarely fill a whole PIECE. The
  // buffer is emptied even when the write fails, but keeps its capacity.
  bool flush() {
    if (buffer.empty()) return true;
    const bool ok = write(buffer);
    buffer.clear();
    return ok;
  }

  // Takes one network piece; returning false stops the transfer, with the reason left in failure.
  bool piece(std::span<const std::uint8_t> bytes) {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    received += bytes.size();
    if (buffer.size() >= PIECE && !flush()) return false;
    if (expected && progress) {
      // Each part counts as an equal share, whatever its size: halfway through the second of three
      // parts gives (1 + 0.5) / 3 = 0.5. The cap at 1 holds when more bytes arrive than were
      // announced. Without an announced length nothing is reported.
      const double share = std::min(1.0, static_cast<double>(received) / static_cast<double>(*expected));
      progress(static_cast<float>((static_cast<double>(index) + share) / static_cast<double>(count)));
    }
    return true;
  }
};

std::expected<void, std::string> download_into(std::string_view url, Download& d, Transport transport) {
  HttpAgent agent(download_http_settings(transport));
  d.buffer.reserve(PIECE);
  BodySink sink{
      [&](long status, std::optional<std::uint64_t> length) {
        // Refusing here keeps the body of an error page out of the file and the digest.
        if (!is_success(status)) {
          d.failure = fmt::format("{} could not be downloaded: HTTP {}", d.label, status);
          return false;
        }
        d.expected = length;
        return true;
      },
      [&](std::span<const std::uint8_t> piece) { return d.piece(piece); },
  };
  const StreamEnd end = agent.get_stream(url, sink);
  // Checked before end.error, because a sink that stops the transfer leaves only "stopped" there,
  // while failure holds the real reason.
  if (!d.failure.empty()) return std::unexpected(d.failure);
  if (!end.error.empty()) {
    // began separates a request that never delivered anything from one that was cut off midway.
    if (!end.began) return std::unexpected(fmt::format("{} could not be downloaded: {}", d.label, end.error));
    return std::unexpected(fmt::format("the {} download broke off: {}", d.label, end.error));
  }
  if (!d.flush()) return std::unexpected(d.failure);
  return {};
}

}  // namespace

harmalux::json::Outcome read_into(const harmalux::json::Value& value, ManifestFile& file) {
  static constexpr std::array FIELDS{field<&ManifestFile::url>("url"), field<&ManifestFile::sha256>("sha256")};
  return harmalux::json::read_record(value, file, "struct ManifestFile", FIELDS);
}

namespace {
// Reads the "files" object into the map. Earlier entries are dropped first, and a key that appears
// twice is an error, not a silent overwrite.
harmalux::json::Outcome read_files(const harmalux::json::Value& value, Manifest& manifest) {
  if (value.kind() != harmalux::json::Kind::Object) return std::unexpected(harmalux::json::invalid_type(value, "a map"));
  manifest.files.clear();
  for (const auto& member : value.members()) {
    ManifestFile file;
    if (auto read = read_into(member.value, file); !read) return read;
    if (!manifest.files.emplace(std::string(member.key), std::move(file)).second) {
      return std::unexpected(harmalux::json::duplicate_field(member.key, member));
    }
  }
  return {};
}
}  // namespace

harmalux::json::Outcome read_into(const harmalux::json::Value& value, Manifest& manifest) {
  static constexpr std::array FIELDS{
      field<&Manifest::version>("version"),
      harmalux::json::Field<Manifest>{"files", harmalux::json::Presence::required, read_files},
  };
  if (auto read = harmalux::json::read_record(value, manifest, "struct Manifest", FIELDS); !read) return read;
  if (!is_safe_version(manifest.version)) {
    // The version is looked up again only to place the problem at the end of its value in the
    // text; without one, the end of the whole value serves.
    const auto* version = value.kind() == harmalux::json::Kind::Object ? value.find("version") : nullptr;
    return std::unexpected(harmalux::json::Problem{"bad version", version ? version->end() : value.end()});
  }
  return {};
}

// The length and character limits matter because ffmpeg_path builds a file name from the version;
// no slash can pass, so the name stays inside its folder.
bool is_safe_version(std::string_view version) {
  if (version.empty() || version.size() > 64 || version == "." || version == "..") return false;
  return std::ranges::all_of(version, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' || c == '-';
  });
}

// One hour for the whole request, with no connect limit or user agent of its own.
HttpSettings download_http_settings(Transport transport) {
  return {std::chrono::seconds(3600), std::nullopt, std::nullopt, transport == Transport::https_only, true};
}

std::expected<std::string, std::string> fetch_manifest_text(std::string_view url, std::string_view label,
                                                            Transport transport) {
  HttpAgent agent(download_http_settings(transport));
  auto answer = agent.get(url, Body::keep);
  if (!answer) return std::unexpected(fmt::format("{} could not be read: {}", label, answer.error()));
  // An HTTP error still counts as an answer for the agent, so the status needs its own check.
  if (!is_success(answer->status)) {
    return std::unexpected(fmt::format("{} could not be read: HTTP {}", label, answer->status));
  }
  return std::move(answer->body);
}

// Hashes the file in 64 KiB reads, so its size does not matter for memory. An empty file gives the
// digest of no bytes, not a failure.
std::expected<std::string, std::string> sha256_of(const std::filesystem::path& path) {
  auto file = FileHandle::open_read(path);
  if (!file) return std::unexpected(file.error());
  Sha256 digest;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(file->fd(), buffer.data(), buffer.size());
    // A read interrupted by a signal has consumed nothing and is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_text());
    if (got == 0) break;
    digest.add(std::span(buffer).first(static_cast<std::size_t>(got)));
  }
  return digest.hex();
}

std::expected<void, std::string> fetch_verified_parts(const std::vector<std::string>& urls, std::string_view sha256,
                                                      const std::filesystem::path& destination, bool executable,
                                                      std::string_view label, const DownloadProgress& progress,
                                                      Transport transport) {
  // Taken before the kept file is checked: a second caller that waited here then finds the
  // finished file and downloads nothing.
  std::scoped_lock hold(lock_for(destination));
  // A missing or unreadable file counts as not kept, so its error is dropped and the download goes
  // ahead.
  if (const auto kept = sha256_of(destination); kept && same_digest(*kept, sha256)) return {};
  if (urls.empty()) return std::unexpected(fmt::format("the {} has nothing to download", label));
  std::error_code made;
  std::filesystem::create_directories(destination.parent_path(), made);
  if (made) return std::unexpected(made.message());

  const std::filesystem::path temporary = temporary_beside(destination);
  // The process's umask may clear some of these mode bits; the later fchmod sets them exactly.
  auto file = FileHandle::create_new(temporary, executable ? 0755 : 0644);
  if (!file) return std::unexpected(file.error());
  // Whatever goes wrong from here, no half-written or unchecked file stays behind.
  struct Remove {
    const std::filesystem::path& path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{temporary};

  // One digest runs across all parts, so sha256 must describe the joined file, not any single
  // part.
  Sha256 digest;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    Download d{*file, digest, label, progress, i, urls.size(), {}, {}, 0, {}};
    if (auto fetched = download_into(urls[i], d, transport); !fetched) return fetched;
  }
  if (!same_digest(digest.hex(), sha256)) {
    return std::unexpected(fmt::format("the downloaded {} does not match its checksum", label));
  }
  // The mode is set on the open file, so the name never shows a file that cannot run.
  if (::fchmod(file->fd(), executable ? 0755 : 0644) != 0) return std::unexpected(system_text());
  // Closed explicitly before the rename, since a close can report a write failure that the
  // destructor would swallow.
  if (auto closed = file->close(); !closed) return closed;
  // The rename replaces an older file in one step, so a reader opening the destination gets either
  // the old file or the complete new one.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return std::unexpected(system_text());
  // The temporary name is gone now, so the cleanup has nothing left to remove.
  remove.keep = true;
  return {};
}

std::expected<void, std::string> fetch_verified(const std::string& url, std::string_view sha256,
                                                const std::filesystem::path& destination, bool executable,
                                                std::string_view label, const DownloadProgress& progress,
                                                Transport transport) {
  // A single part at index 0 of 1, so progress runs over the full 0 to 1.
  return fetch_verified_parts({url}, sha256, destination, executable, label, progress, transport);
}

}  // namespace native_engine::jobs
