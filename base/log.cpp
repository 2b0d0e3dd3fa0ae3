/*
 * Puts each message into one buffer and sends it to its descriptor with plain write calls, under a
 * lock that both output streams share.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace harmalux::log {
namespace {

std::mutex& line_lock() {
  // Created on first use, so logging also works while other static objects are being initialised.
  static std::mutex lock;
  return lock;
}

void write_line(int fd, std::string_view source, std::string_view text) {
  std::string line;
  line.reserve(source.size() + text.size() + 4);
  line += '[';
  line += source;
  line += "] ";
  line += text;
  line += '\n';
  std::scoped_lock hold(line_lock());
  // write may take only part of the line; the lock is held until the rest is out, or another
  // thread's text could land in between.
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a closed stream never stops the program
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void write_status(std::string_view source, std::string_view text) {
  write_line(STDOUT_FILENO, source, text);
}

void write_failure(std::string_view source, std::string_view text) {
  write_line(STDERR_FILENO, source, text);
}

}  // namespace harmalux::log
