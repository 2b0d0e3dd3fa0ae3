/*
 * Wraps POSIX descriptor calls so that each descriptor has one owner and failures come back as
 * text. A negative descriptor marks an empty handle, which is what moving, releasing or closing
 * leaves behind.
 */
#include "engine/jobs/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace native_engine::jobs {

// Call it straight after the failing call, before anything else can change errno.
std::string system_text() { return std::strerror(errno); }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this check a self-move would close the very descriptor it keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileHandle, std::string> FileHandle::create_new(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL makes an existing name an error; O_CLOEXEC keeps the descriptor out of programs started
  // later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(system_text());
  return FileHandle(fd);
}

std::expected<FileHandle, std::string> FileHandle::open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text());
  return FileHandle(fd);
}

std::expected<void, std::string> FileHandle::write_all(std::span<const std::uint8_t> bytes) {
  // A write may take only part of the bytes: if 4 of 10 go out, the next round offers the other 6.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(system_text());
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::string> FileHandle::read_exactly(std::uint64_t offset, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    // pread leaves the descriptor's own position alone, so calls need no particular order.
    const ssize_t got = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_text());
    if (got == 0) return std::unexpected(std::string("the file ended early"));
    into = into.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

std::expected<std::uint64_t, std::string> FileHandle::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(system_text());
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, std::string> FileHandle::close() {
  // Emptied before closing, so the destructor can't close the same number again, even after a
  // failure. An already empty handle succeeds.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(system_text());
  return {};
}

}  // namespace native_engine::jobs
