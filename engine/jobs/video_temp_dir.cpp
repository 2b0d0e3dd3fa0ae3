/*
 * Ties a folder's lifetime to an object; removal errors are dropped, and an empty path removes
 * nothing.
 */
#include "engine/jobs/video_temp_dir.h"

#include <system_error>

namespace native_engine::jobs {

TempDir::TempDir(std::string_view name) : name_(name) { (void)name_.make_dir(); }

TempDir::~TempDir() {
  if (path().empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path(), ignored);
}

}  // namespace native_engine::jobs
