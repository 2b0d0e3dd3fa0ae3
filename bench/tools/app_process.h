#pragma once
// What the app benchmarks read of a started harmalux-app: its CPU time and memory from /proc, and
// the first page that it greets.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/engine/server/page_client.h"

namespace app_bench {

using native_engine::server::testing::PageClient;
inline constexpr const char* PAGE_ORIGIN = "http://127.0.0.1:5173";

// User and system time of every thread of the process, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The fields after the command name, which may hold spaces, start after its closing parenthesis.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; index <= 15 && rest >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Share of one core the process used over this stretch, in percent.
inline double cpu_percent_over(pid_t pid, std::chrono::seconds stretch) {
  const double before = cpu_seconds(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(stretch);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * (cpu_seconds(pid) - before) / seconds;
}

// Resident memory in MiB ("VmRSS").
inline double resident_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// Connects as a page until the engine greets it with "hello", trying every 2 ms; none after the limit.
inline std::unique_ptr<PageClient> greeted_page(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto page = PageClient::connect(port, PAGE_ORIGIN); page && page->read_type("hello", std::chrono::milliseconds(2000))) {
      return page;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return nullptr;
}

}  // namespace app_bench
