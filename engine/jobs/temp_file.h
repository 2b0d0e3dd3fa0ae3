#pragma once
// A named temporary file of one job step, inside the process's private temporary folder, removed
// when the TempFile goes. Its names never repeat within the process, and its path is always whole:
// without a private folder there is no TempFile, so nothing lands in the working folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "engine/jobs/file_handle.h"

namespace native_engine::jobs {

class TempFile {
 public:
  // "harmalux-{pid}-{counter}-{name}"; nothing is created yet. The failure says why the private
  // folder cannot be had.
  static std::expected<TempFile, std::string> make(std::string_view name);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();  // removes the file, ignoring every failure; a folder is left to its maker

  const std::filesystem::path& path() const { return path_; }

  // Creates the file: it must not exist yet, and is never reached through a symbolic link.
  std::expected<FileHandle, std::string> create() const;
  // Creates the file and writes the bytes in one piece.
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) const;
  // Uses the name for a folder of the caller's (mode 0700; an existing one is refused).
  std::expected<void, std::string> make_dir() const;

 private:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace native_engine::jobs
