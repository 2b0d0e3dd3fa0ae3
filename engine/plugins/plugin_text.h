#pragma once
// Text that comes from outside (plugin descriptors, file names) made valid UTF-8.

#include <string>
#include <string_view>

namespace native_engine::plugins {

// Every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace native_engine::plugins
