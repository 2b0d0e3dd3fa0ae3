#include "engine_lines.h"

#include <gtest/gtest.h>

#include <regex>

namespace harmalux::testing {

std::string engine_lines(std::string_view printed) {
  // base/log writes each line whole, with one write: "[source] text\n", source in lower case.
  static const std::regex line(R"(\[[a-z][a-z0-9-]*\] [^\n]*\n?)");
  std::string kept;
  for (std::cregex_iterator at(printed.data(), printed.data() + printed.size(), line), end; at != end; ++at) {
    kept += at->str();
  }
  return kept;
}

std::string captured_engine_errors() { return engine_lines(::testing::internal::GetCapturedStderr()); }

std::string captured_engine_output() { return engine_lines(::testing::internal::GetCapturedStdout()); }

}  // namespace harmalux::testing
