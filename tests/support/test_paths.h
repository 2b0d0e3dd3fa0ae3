#pragma once
// Where tests find the source tree, the build tree and outside fixtures.

#include <filesystem>
#include <string>

namespace harmalux::testing {

inline std::filesystem::path source_dir() { return HARMALUX_SOURCE_DIR; }
inline std::filesystem::path binary_dir() { return HARMALUX_BINARY_DIR; }
inline std::filesystem::path onnxruntime_library() { return HARMALUX_ONNXRUNTIME_LIBRARY; }

// A fresh folder under the build tree for one test's files, emptied first.
std::filesystem::path scratch_dir(const std::string& name);

}  // namespace harmalux::testing
