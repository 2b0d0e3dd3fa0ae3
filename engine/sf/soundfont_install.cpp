/*
 * Installs SoundFont banks into the engine, from a direct call, an upload or the cache file of an
 * earlier run. The three ways meet in install_bank, which parses the bytes and hands the bank over
 * through links_. Uploads are converted from SF3 first where needed and then kept in the cache, so
 * load_cached reads bytes that need no conversion. install_mutex_ guards uploaded_ and the cache
 * file, as an upload and the cached load may overlap.
 */
#include "engine/sf/soundfont_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "base/paths.h"
#include "engine/sf/sf3.h"

namespace native_engine::sf {
namespace fs = std::filesystem;
namespace {

std::expected<std::vector<std::uint8_t>, std::string> read_whole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<std::uint8_t> bytes;
  struct stat info {};
  // The size is only a hint to save reallocations; the loop below reads to the real end.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The text is taken before close, which may change errno.
      const std::string text = std::strerror(errno);
      ::close(fd);
      return std::unexpected(text);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return bytes;
}

// Temporary files that a crash left beside the cache file.
void remove_leftovers(const fs::path& file) {
  std::error_code error;
  // Built step by step: GCC 12 at -O3 warns falsely (-Wrestrict) on the one-line concatenation.
  std::string prefix = ".";
  // For "gm.sf2" the prefix becomes ".gm.sf2.", which the cache file's own name does not start
  // with.
  prefix += file.filename().string();
  prefix += '.';
  for (const auto& entry : fs::directory_iterator(file.parent_path(), error)) {
    if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path(), error);
  }
}

}  // namespace

std::optional<fs::path> cache_file() {
  const fs::path folder = harmalux::paths::cache_dir();
  if (folder.empty()) return std::nullopt;  // a bare "gm.sf2" would be whatever the working folder holds
  return folder / "gm.sf2";
}

std::expected<void, std::string> write_cache(const fs::path& file, std::span<const std::uint8_t> bytes) {
  if (auto made = harmalux::paths::ensure_dir(file.parent_path()); !made) return made;
  // The explicit length matters, as bank data may hold zero bytes.
  return harmalux::paths::write_file_atomically(
      file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Installer::Installer(InstallLinks links, std::optional<fs::path> cache)
    : links_(std::move(links)), cache_(std::move(cache)) {}

std::expected<void, std::string> Installer::install(std::vector<std::uint8_t> sf2) {
  // A direct install neither sets uploaded_ nor writes the cache, so a later cached load may still
  // replace it. The bool needs no check: only Origin::cache can give false.
  auto installed = install_bank(std::move(sf2), Origin::direct);
  if (!installed) return std::unexpected(installed.error());
  return {};
}

std::expected<bool, std::string> Installer::install_bank(std::vector<std::uint8_t> sf2, Origin origin) {
  // The bank keeps these bytes as its samples: the file is held once, not beside a copy.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(sf2));
  // Parsing runs before the lock is taken, so a large bank does not hold up another install. The
  // pointer is passed on without being given up, because the cache write below needs the same
  // bytes.
  auto parsed = timbrel::SoundFont::create(bytes);
  if (!parsed) return std::unexpected(fmt::format("The SoundFont does not load: {}", parsed.error().message));
  auto bank = std::make_shared<const timbrel::SoundFont>(std::move(*parsed));
  // Counted now, since the bank is moved away before the log line.
  const std::size_t sounds = bank->presets().size();

  std::scoped_lock hold(install_mutex_);
  // Tested under the same lock that sets uploaded_, so a cached bank that finishes parsing late
  // cannot replace an upload.
  if (origin == Origin::cache && uploaded_) return false;
  if (!links_.install_font(std::move(bank))) return std::unexpected(std::string("The engine is not running"));
  harmalux::log::status("gm", "SoundFont ready · {} sounds", sounds);
  if (origin == Origin::upload) {
    // Set only after the engine took the bank: a failed upload leaves the cached one free to load.
    uploaded_ = true;
    if (cache_) {
      // The bank already plays at this point, so a failed write is logged and the install still
      // succeeds.
      if (auto kept = write_cache(*cache_, *bytes); !kept)
        harmalux::log::failure("gm", "could not keep the SoundFont for next time: {}", kept.error());
    }
  }
  return true;
}

// Both outcomes end here, so the project is rebuilt after a failure too.
void Installer::finish(SoundFontStatus outcome) {
  links_.set_status(std::move(outcome));
  links_.rebuild_project();
}

void Installer::upload(std::vector<std::uint8_t> bytes) {
  links_.set_status(SoundFontStatus::loading());
  auto converted = sf3::convert_or_none(bytes);
  if (!converted) {
    // A file that is no SoundFont at all does not load; the converter's other texts stand alone.
    if (converted.error() == sf3::NOT_A_SOUNDFONT) {
      return finish(SoundFontStatus::failed(fmt::format("The SoundFont does not load: {}", converted.error())));
    }
    return finish(SoundFontStatus::failed(converted.error()));
  }
  // An empty optional means the bank needed no conversion, and the uploaded bytes are used as they
  // came.
  if (*converted) bytes = std::move(**converted);
  auto installed = install_bank(std::move(bytes), Origin::upload);
  finish(installed ? SoundFontStatus::ready() : SoundFontStatus::failed(installed.error()));
}

void Installer::load_cached() {
  if (!cache_) return;
  std::error_code error;
  // Without a cache file the status stays untouched and nothing is rebuilt.
  if (!fs::is_regular_file(*cache_, error)) return;
  {
    // Uploads write the cache under this mutex, so the cleanup cannot delete a temporary file
    // still being written. The lock ends with the block because install_bank takes it again.
    std::scoped_lock hold(install_mutex_);
    remove_leftovers(*cache_);
  }
  links_.set_status(SoundFontStatus::loading());
  auto bytes = read_whole(*cache_);
  if (!bytes) {
    return finish(SoundFontStatus::failed(fmt::format("The cached SoundFont does not read: {}", bytes.error())));
  }
  auto installed = install_bank(std::move(*bytes), Origin::cache);
  // An upload that landed meanwhile is newer than the cached bank, and is what plays.
  if (installed && !*installed) return finish(SoundFontStatus::ready());
  finish(installed ? SoundFontStatus::ready() : SoundFontStatus::failed(installed.error()));
}

}  // namespace native_engine::sf
