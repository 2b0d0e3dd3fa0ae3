// The app's start-up, from launch to its server greeting a page with "hello", over several launches;
// then its idle CPU with the window hidden and with it shown (a second launch shows it).
//   app_start HARMALUX_APP [LAUNCHES]
// Runs on a display with a session bus (the test services); the environment chooses nothing else.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_process.h"
#include "tests/app/running_app.h"

using namespace std::chrono_literals;
using harmalux::testing::RunningApp;

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: app_start HARMALUX_APP [LAUNCHES]\n");
    return 2;
  }
  const std::filesystem::path program = argv[1];
  const int launches = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::uint16_t port = harmalux::testing::free_port();
  ::setenv("HARMALUX_ENGINE_PORT", std::to_string(port).c_str(), 1);
  ::setenv("HARMALUX_ENGINE_ORIGINS", app_bench::PAGE_ORIGIN, 1);
  const auto log = std::filesystem::temp_directory_path() / fmt::format("harmalux-app-start-{}.txt", ::getpid());

  std::vector<double> starts;
  for (int launch = 0; launch < launches; ++launch) {
    const auto begin = std::chrono::steady_clock::now();
    RunningApp app(program, log);
    auto page = app_bench::greeted_page(port, 20s);
    if (!page) {
      fmt::print(stderr, "the app greeted no page:\n{}", app.output());
      return 1;
    }
    starts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    page.reset();
    if (launch + 1 == launches) {
      std::this_thread::sleep_for(3s);  // the plugin scan and the first device work settle
      const auto web_view = app_bench::descendants(app.pid());
      const auto hidden = app_bench::cpu_percents_over({{app.pid()}, web_view}, 10s);
      const auto shown_by = std::system(fmt::format("'{}' >/dev/null 2>&1", program.string()).c_str());
      std::this_thread::sleep_for(2s);
      const auto shown = app_bench::cpu_percents_over({{app.pid()}, app_bench::descendants(app.pid())}, 10s);
      fmt::print("app idle CPU, window hidden: {:.2f} % of one core (target < 1 %), its web view {:.2f} %\n", hidden[0],
                 hidden[1]);
      fmt::print("app idle CPU, window shown:  {:.2f} % of one core, its web view {:.2f} %{}\n", shown[0], shown[1],
                 shown_by == 0 ? "" : " (the second launch failed)");
      fmt::print("app resident memory, idle: {:.1f} MiB\n", app_bench::resident_mib(app.pid()));
    }
    app.stop();
    // The next launch must own the app's bus name again, not hand over to this one.
    std::this_thread::sleep_for(500ms);
  }
  std::ranges::sort(starts);
  fmt::print("app start to first hello: median {:.0f} ms, best {:.0f} ms, worst {:.0f} ms over {} launches (target ≤ 1000 ms)\n",
             starts[starts.size() / 2], starts.front(), starts.back(), starts.size());
  std::filesystem::remove(log);
  return 0;
}
