#pragma once
// The folder of one render-page job: the hidden browser's profile and the job's files. Named like
// a TempFile and made private (mode 0700, never an existing folder); removed with everything in it
// when the job lets go of it.

#include <filesystem>
#include <string_view>

#include "engine/jobs/temp_file.h"

namespace native_engine::jobs {

class TempDir {
 public:
  // A failure to make the folder is left to the job's first write into it.
  explicit TempDir(std::string_view name);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return name_.path(); }

 private:
  TempFile name_;
};

}  // namespace native_engine::jobs
