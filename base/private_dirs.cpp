#include "base/private_dirs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace harmalux::paths {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view prefix = "harmalux-";
constexpr std::size_t random_part = 6;  // mkdtemp's XXXXXX
constexpr const char* owner_suffix = ".owner";

fs::path temp_base() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp == '/' ? fs::path(tmp) : fs::path("/tmp");
}

std::optional<fs::path> runtime_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return fs::path(runtime);
  return std::nullopt;
}

struct Made {
  std::mutex lock;
  std::optional<fs::path> temp;
  std::optional<fs::path> runtime;
  bool removal_at_exit = false;
};

Made& made() {
  static Made* const folders = new Made;  // never destroyed: read at exit
  return *folders;
}

// "harmalux-XXXXXX", a folder of this user's (not a link to one).
bool looks_owned(const fs::path& dir) {
  const std::string name = dir.filename().string();
  if (!name.starts_with(prefix) || name.size() != prefix.size() + random_part) return false;
  struct stat info{};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

// The lock beside the folder, so the folder holds nothing but what its process put there.
fs::path owner_of(const fs::path& dir) { return fs::path(dir.string() + owner_suffix); }

// True when the folder's owner lock is free: its process has ended.
bool abandoned(const fs::path& dir) {
  const int fd = ::open(owner_of(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;  // not a run's, or still being made
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

void remove_with_owner(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::remove(owner_of(dir), ignored);
}

}  // namespace

std::expected<fs::path, std::string> make_owned_dir(const fs::path& base) {
  std::string pattern = (base / fmt::format("{}XXXXXX", prefix)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("{}: {}", base.string(), std::strerror(errno)));
  }
  const fs::path dir(pattern);
  // Locked before it takes its name, so no sweep ever sees the lock of a live folder free. The
  // descriptor stays open (and children never inherit it) until the process ends.
  const fs::path making(dir.string() + owner_suffix + "-new");
  const int fd = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(making.c_str(), owner_of(dir).c_str()) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    fs::remove(making, ignored);
    remove_with_owner(dir);
    return std::unexpected(fmt::format("{}: {}", dir.string(), why));
  }
  return dir;
}

namespace {

std::expected<fs::path, std::string> made_once(std::optional<fs::path> Made::*slot, const fs::path& base) {
  Made& folders = made();
  const std::scoped_lock hold(folders.lock);
  if (folders.*slot) return *(folders.*slot);
  auto dir = make_owned_dir(base);
  if (!dir) return dir;
  folders.*slot = *dir;
  // A program that ends through exit() tidies up by itself; the app removes them at quit.
  if (!folders.removal_at_exit) {
    folders.removal_at_exit = true;
    std::atexit(remove_private_dirs);
  }
  return dir;
}

}  // namespace

std::expected<fs::path, std::string> private_temp_dir() { return made_once(&Made::temp, temp_base()); }

std::expected<fs::path, std::string> private_runtime_dir() {
  const auto base = runtime_base();
  if (!base) return private_temp_dir();
  return made_once(&Made::runtime, *base);
}

void remove_private_dirs() {
  Made& folders = made();
  std::vector<fs::path> dirs;
  {
    const std::scoped_lock hold(folders.lock);
    for (auto* slot : {&folders.temp, &folders.runtime}) {
      if (*slot) dirs.push_back(**slot);
    }
  }
  for (const auto& dir : dirs) remove_with_owner(dir);
}

void remove_stale_dirs(const fs::path& base) {
  std::error_code error;
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(base, error)) {
    if (looks_owned(entry.path()) && abandoned(entry.path())) stale.push_back(entry.path());
  }
  for (const auto& dir : stale) remove_with_owner(dir);
}

void remove_stale_private_dirs() {
  remove_stale_dirs(temp_base());
  if (const auto runtime = runtime_base()) remove_stale_dirs(*runtime);
}

}  // namespace harmalux::paths
