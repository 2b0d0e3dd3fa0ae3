#pragma once
// What the app benchmarks read of a started harmalux-app: its CPU time and memory from /proc, and
// the first page that it greets.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/engine/server/page_client.h"

namespace app_bench {

using native_engine::server::testing::PageClient;
inline constexpr const char* PAGE_ORIGIN = "http://127.0.0.1:5173";

// Running time of every thread of the process, in seconds, as the scheduler counts it. (The user and
// system times in /proc are sampled at the timer tick, which overcharges or misses a thread that
// wakes on a short period.)
inline double cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return 0.0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// The processes that `pid` started, and theirs (the web view's processes).
inline std::vector<pid_t> descendants(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (process, its parent)
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) parents.emplace_back(static_cast<pid_t>(std::stoi(name)), parent);
  }
  std::vector<pid_t> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [process, parent] : parents) {
      const bool below = parent == pid || std::find(found.begin(), found.end(), parent) != found.end();
      if (below && std::find(found.begin(), found.end(), process) == found.end()) {
        found.push_back(process);
        grew = true;
      }
    }
  }
  return found;
}

// Share of one core that each group of processes used over this stretch, in percent.
inline std::vector<double> cpu_percents_over(const std::vector<std::vector<pid_t>>& groups, std::chrono::seconds stretch) {
  const auto total = [](const std::vector<pid_t>& group) {
    double seconds = 0.0;
    for (const pid_t pid : group) seconds += cpu_seconds(pid);
    return seconds;
  };
  std::vector<double> before;
  for (const auto& group : groups) before.push_back(total(group));
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(stretch);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> shares;
  for (std::size_t i = 0; i < groups.size(); ++i) shares.push_back(100.0 * (total(groups[i]) - before[i]) / seconds);
  return shares;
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
