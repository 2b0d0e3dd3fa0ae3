/*
 * Decides whether this process is the first of its app, by a file lock, and lets later ones signal
 * it through a Unix socket. claim_single_instance either takes the lock and returns a listening
 * socket, or knocks on the socket of the process that holds the lock. The holder then collects
 * those connections with take_knock.
 */
#include "platform/desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

namespace native_engine::platform {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it must be called before another system call can change it.
std::string system_error(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// False when the path and its closing NUL do not fit into the address; a cut path would name
// another socket.
bool address_of(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// True once the connection is made and all five bytes are written. The connection itself is the
// signal: take_knock closes it without reading the text.
bool knock(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::write(fd, "show\n", 5) == 5;
  ::close(fd);
  return reached;
}

}  // namespace

InstanceClaim claim_single_instance(const std::string& app_id) {
  const fs::path folder = g_get_user_runtime_dir();
  const fs::path lock_path = folder / (app_id + ".lock");
  sockaddr_un address;
  if (!address_of(folder / (app_id + ".socket"), address)) return {.error = "the runtime folder's path is too long"};

  // Kept open, never inherited by children, for the life of the process.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return {.error = system_error(lock_path.string())};
  // Does not wait for the lock. The kernel releases it when the holder ends, even by a crash, so a
  // lock file left on disk blocks nobody.
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    // The first start makes its socket just after it takes the lock: give it a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // Up to 50 tries with 100 ms between them, so a silent holder is given up after about 5
      // seconds.
      if (knock(address)) return {.outcome = InstanceClaim::Outcome::told_first};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {.outcome = InstanceClaim::Outcome::first_silent, .error = "the running app does not answer"};
  }
  ::unlink(address.sun_path);
  // The old socket file had to go first, since bind fails on a path that exists; holding the lock
  // means no running first instance is using it. Non-blocking, so take_knock returns at once when
  // nobody has knocked.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0) {
    // The message is built before close, which could overwrite errno.
    InstanceClaim failed{.error = system_error(address.sun_path)};
    if (listener >= 0) ::close(listener);
    return failed;
  }
  return {.outcome = InstanceClaim::Outcome::first, .listener = listener};
}

// Takes one waiting connection per call; false means that none is waiting or that accepting
// failed.
bool take_knock(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace native_engine::platform
