/*
 * Builds the per-user folder paths from the environment and does the two disk jobs around them:
 * making a folder and replacing a file whole. The functions that return a folder create nothing;
 * an unknown folder travels through them as an empty path, which ensure_dir turns into an error.
 * write_file_atomically does not make the target's folder, so ensure_dir has to come first where
 * it may be missing.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace harmalux::paths {
namespace fs = std::filesystem;
namespace {

// An XDG variable counts only when it holds an absolute path; otherwise the folder lies in the
// home folder. Without either the folder is unknown (empty): guessing "/" would put one user's
// files in a place shared by all.
fs::path xdg(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return fs::path(value);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / fallback;
  return {};
}

// An unknown base stays empty: joined to "Harmalux" it would become a relative path, resolved
// against the working directory.
fs::path inside(const fs::path& base, const fs::path& rest) {
  return base.empty() ? base : base / rest;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

fs::path config_dir() { return inside(xdg("XDG_CONFIG_HOME", ".config"), "Harmalux"); }
fs::path tools_dir() { return inside(xdg("XDG_DATA_HOME", ".local/share"), "Harmalux/tools"); }
fs::path autostart_dir() { return inside(xdg("XDG_CONFIG_HOME", ".config"), "autostart"); }
fs::path cache_dir() { return inside(xdg("XDG_CACHE_HOME", ".cache"), "harmalux-native-engine"); }

fs::path own_program() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

std::expected<void, std::string> ensure_dir(const fs::path& dir) {
  if (dir.empty()) return std::unexpected("empty folder path");
  std::error_code error;
  if (fs::is_directory(dir, error)) return {};
  // Parents first: with only /home/u present, /home/u/.config/Harmalux makes .config, then
  // Harmalux. The parent of "/" is "/" itself, so the second test ends the recursion.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = ensure_dir(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("{}: {}", dir.string(), errno_text()));
  }
  return {};
}

std::expected<void, std::string> write_file_atomically(const fs::path& target,
                                                       std::string_view bytes) {
  // The temporary file shares the target's folder because rename() cannot cross file systems.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Built step by step: GCC 12 at -O3 warns falsely (-Wrestrict) on the one-line concatenation.
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  std::string temp = (folder / name).string();
  // Replaces the X's inside `temp` itself, so the later unlink and rename use the real name.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", target.string(), errno_text()));
  auto fail = [&](const std::string& text) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("{}: {}", target.string(), text));
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return fail(errno_text());
    // A write may take only part of the bytes; the loop goes on with the remainder.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // mkostemp makes the file 0600, hence the wider mode. The data is synced before the rename, so
  // the new name does not reach the disk ahead of its contents.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno_text());
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("{}: {}", target.string(), errno_text()));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Kept before unlink, which may change errno.
    const std::string text = errno_text();
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("{}: {}", target.string(), text));
  }
  return {};
}

}  // namespace harmalux::paths
