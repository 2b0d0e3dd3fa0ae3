#include "test_paths.h"

#include <unistd.h>

#include <string>

namespace harmalux::testing {

std::filesystem::path scratch_dir(const std::string& name) {
  // The process id keeps tests that ctest runs in parallel apart.
  auto dir = binary_dir() / "test-scratch" / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace harmalux::testing
