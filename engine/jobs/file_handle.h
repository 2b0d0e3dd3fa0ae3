#pragma once
// An open file descriptor owned for its lifetime, with the few calls jobs make on one. Failures are
// the system's texts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

namespace native_engine::jobs {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  // A new file only: never an existing one and never through a symbolic link.
  static std::expected<FileHandle, std::string> create_new(const std::filesystem::path& path, unsigned mode = 0600);
  static std::expected<FileHandle, std::string> open_read(const std::filesystem::path& path);

  int fd() const { return fd_; }
  // Hands the descriptor to a new owner.
  int release() { return std::exchange(fd_, -1); }
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);
  // Exactly the buffer's length from the offset; a file that ends early is a failure.
  std::expected<void, std::string> read_exactly(std::uint64_t offset, std::span<std::uint8_t> into);
  std::expected<std::uint64_t, std::string> size() const;
  std::expected<void, std::string> close();

 private:
  int fd_ = -1;
};

// The system's text for the current errno.
std::string system_text();

}  // namespace native_engine::jobs
