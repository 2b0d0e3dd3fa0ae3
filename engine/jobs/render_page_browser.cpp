/*
 * Finds a Chromium-type browser and starts it without a window on the site's render page. The
 * session opens its local listener first, because the port has to be part of the page's address,
 * which in turn becomes the last browser argument. The started process is then held by a Browser,
 * whose lifetime bounds that of the process.
 */
#include "engine/jobs/render_page_browser.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace native_engine::jobs {
namespace {

// Tried in this order, so an earlier name wins even if a later one sits in an earlier PATH folder.
constexpr std::array BROWSERS{"google-chrome", "microsoft-edge", "chromium", "brave-browser"};

std::optional<std::filesystem::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // Empty PATH entries, as in "a::b", are skipped rather than taken as the current folder.
    if (!folder.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::filesystem::path> chrome_path() {
  if (const char* named = std::getenv("HARMALUX_CHROME")) {
    std::error_code error;
    if (std::filesystem::exists(named, error)) return std::filesystem::path(named);
    // A set variable is binding: if nothing exists there, PATH is not searched.
    return std::nullopt;
  }
  for (const char* name : BROWSERS) {
    if (auto found = on_path(name)) return found;
  }
  return std::nullopt;
}

std::string page_address(std::string_view render_url, std::uint16_t port) {
  // A URL ending in "?id=7" gets "&ws=", one without a question mark gets "?ws=".
  return fmt::format("{}{}ws=ws://127.0.0.1:{}", render_url, render_url.find('?') == std::string_view::npos ? "?" : "&",
                     port);
}

// A profile of its own keeps the browser from handing the page to an instance that is already
// running and exiting.
std::vector<std::string> browser_arguments(const std::filesystem::path& job_folder, std::string_view address) {
  return {"--headless=new",
          fmt::format("--user-data-dir={}", (job_folder / "profile").string()),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-extensions",
          "--enable-unsafe-webgpu",
          "--ignore-gpu-blocklist",
          "--autoplay-policy=no-user-gesture-required",
          "--mute-audio",
          "--disable-background-timer-throttling",
          "--disable-renderer-backgrounding",
          "--disable-backgrounding-occluded-windows",
          "--disable-features=LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets",
          std::string(address)};
}

std::expected<Browser, std::string> Browser::start(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments) {
  auto child = ChildProcess::spawn(program, arguments, {.own_group = true});
  if (!child) return std::unexpected(child.error());
  return Browser(std::move(*child));
}

}  // namespace native_engine::jobs
