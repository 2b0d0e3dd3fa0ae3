// Times the first reading of a large project in a fresh process, where no freed memory is there
// to reuse yet (the case of the first project a page sends), then a second reading for contrast.
// Usage: json_first_parse

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/json_reader.h"
#include "bench/large_project.h"
#include "engine/project/project_spec.h"

namespace {

rusage usage_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

double cpu_ms(const rusage& usage) {
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Wall and processor time and page faults since `start`: on a busy machine the wall time varies
// a lot, the page faults not at all.
struct Mark {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  rusage usage = usage_now();

  void print(const char* label) const {
    const rusage now = usage_now();
    std::printf("  %-10s %6.1f ms wall, %6.1f ms processor, %6ld page faults\n", label,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(),
                cpu_ms(now) - cpu_ms(usage), now.ru_minflt - usage.ru_minflt);
  }
};

bool read_once(const std::string& text, const char* label) {
  std::printf("%s reading\n", label);
  const Mark start;
  const auto value = harmalux::json::parse(text);
  start.print("parse");
  if (!value) return false;
  const auto project = harmalux::json::read_as<native_engine::project::ProjectSpec>(*value);
  start.print("parse+read");
  return project.has_value();
}

}  // namespace

int main() {
  const std::string text = harmalux::bench::large_project();
  std::printf("project: %zu bytes, peak RSS before reading %ld MB\n", text.size(), usage_now().ru_maxrss / 1024);
  if (!read_once(text, "first") || !read_once(text, "second")) {
    std::fputs("the project did not read\n", stderr);
    return 1;
  }
  std::printf("peak RSS %ld MB\n", usage_now().ru_maxrss / 1024);
  return 0;
}
