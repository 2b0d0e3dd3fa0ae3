/*
 * Takes a unique name from TempFile and makes it a folder. The destructor removes the whole tree
 * before the TempFile member goes.
 */
#include "engine/jobs/temp_dir.h"

#include <system_error>

namespace native_engine::jobs {

std::expected<TempDir, std::string> TempDir::make(std::string_view name) {
  auto named = TempFile::make(name);
  if (!named) return std::unexpected(named.error());
  if (auto made = named->make_dir(); !made) return std::unexpected(made.error());
  return TempDir(std::move(*named));
}

TempDir::~TempDir() {
  // A moved-from TempDir has an empty path.
  if (path().empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path(), ignored);
}

}  // namespace native_engine::jobs
