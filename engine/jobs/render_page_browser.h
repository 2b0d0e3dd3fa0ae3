#pragma once
// The hidden browser that runs the site's render page for page mixes, page stems and videos: which
// program it is, how it is started, and how it is ended.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jobs/child_process.h"

namespace native_engine::jobs {

// HARMALUX_CHROME when it is set (and only when something is there), else the first of
// google-chrome, microsoft-edge, chromium and brave-browser found on PATH.
std::optional<std::filesystem::path> chrome_path();

// The render URL with "ws=ws://127.0.0.1:{port}" added to its query.
std::string page_address(std::string_view render_url, std::uint16_t port);

// The browser's arguments: headless, a fresh profile in the job's folder, the page's address last.
std::vector<std::string> browser_arguments(const std::filesystem::path& job_folder, std::string_view address);

// The browser's process, with its standard streams connected to nothing, in a process group of its
// own: dropping it kills the whole group (the browser's helpers too) and reaps the browser.
class Browser {
 public:
  // The failure is the system's text.
  static std::expected<Browser, std::string> start(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments);

  bool has_exited() { return child_.has_exited(); }
  pid_t pid() const { return child_.pid(); }

 private:
  explicit Browser(ChildProcess child) : child_(std::move(child)) {}
  ChildProcess child_;
};

}  // namespace native_engine::jobs
