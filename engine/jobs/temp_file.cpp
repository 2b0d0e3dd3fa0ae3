/*
 * Makes up unique paths from the process id, a shared counter and the caller's name, and creates
 * something there only when create, write or make_dir is called. The destructor unlinks the path,
 * which removes a file but not a folder.
 */
#include "engine/jobs/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "base/paths.h"

namespace native_engine::jobs {
namespace {

std::atomic<std::uint64_t> next_number{0};

}  // namespace

std::expected<TempFile, std::string> TempFile::make(std::string_view name) {
  // Only uniqueness matters, not order between threads.
  const std::uint64_t number = next_number.fetch_add(1, std::memory_order_relaxed);
  const auto folder = harmalux::paths::private_temp_dir();
  if (!folder) return std::unexpected(folder.error());
  return TempFile(*folder / fmt::format("harmalux-{}-{}-{}", ::getpid(), number, name));
}

// The source's path is emptied explicitly; otherwise its destructor could delete the file the new
// owner still uses.
TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<FileHandle, std::string> TempFile::create() const { return FileHandle::create_new(path_); }

std::expected<void, std::string> TempFile::write(std::span<const std::uint8_t> bytes) const {
  auto file = create();
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  // A failed close is reported as a failed write.
  return file->close();
}

std::expected<void, std::string> TempFile::make_dir() const {
  if (::mkdir(path_.c_str(), 0700) != 0) return std::unexpected(system_text());
  return {};
}

}  // namespace native_engine::jobs
