#pragma once
// A job's own folder: a render-page job's browser profile and files, a separation's stems. Named
// like a TempFile, made private at once (mode 0700, never an existing folder) and removed with
// everything in it when it goes.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/jobs/temp_file.h"

namespace native_engine::jobs {

class TempDir {
 public:
  // The failure is the system's text for why the folder could not be made.
  static std::expected<TempDir, std::string> make(std::string_view name);
  TempDir(TempDir&&) noexcept = default;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return name_.path(); }

 private:
  explicit TempDir(TempFile name) : name_(std::move(name)) {}
  TempFile name_;
};

}  // namespace native_engine::jobs
