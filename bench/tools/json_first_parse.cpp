// Times the first reading of a large project in a fresh process, where no freed memory is there
// to reuse yet (the case of the first project a page sends), then a second reading for contrast.
// Usage: json_first_parse

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/json_reader.h"
#include "bench/large_project.h"
#include "engine/audio/project_spec.h"

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Parse time and parse+read time of one reading.
bool read_once(const std::string& text, const char* label) {
  const auto start = std::chrono::steady_clock::now();
  const auto value = harmalux::json::parse(text);
  const double parsed = elapsed_ms(start);
  if (!value) return false;
  const auto project = harmalux::json::read_as<native_engine::project::ProjectSpec>(*value);
  const double read = elapsed_ms(start);
  if (!project) return false;
  std::printf("%s: parse %.1f ms, parse+read %.1f ms\n", label, parsed, read);
  return true;
}

}  // namespace

int main() {
  const std::string text = harmalux::bench::large_project();
  std::printf("project: %zu bytes, peak RSS before reading %ld MB\n", text.size(), peak_rss_mb());
  if (!read_once(text, "first") || !read_once(text, "second")) {
    std::fputs("the project did not read\n", stderr);
    return 1;
  }
  std::printf("peak RSS %ld MB\n", peak_rss_mb());
  return 0;
}
