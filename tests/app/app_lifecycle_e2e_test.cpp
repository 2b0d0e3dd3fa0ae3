// The app's start and end as a desktop user meets them: a page already open connects the moment the
// engine listens, before the app's event loop runs, and loads an instrument that takes seconds to
// start; and Ctrl+C, a logout's SIGTERM or a closed terminal's SIGHUP end the app as its quit item
// does, with a job running: no child process and no private folder is left behind, and the folders
// that killed runs left are gone too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/private_dirs.h"
#include "http_stand_in.h"
#include "running_app.h"
#include "scoped_env.h"
#include "test_paths.h"
#include "tests/engine/server/page_client.h"
#include "wait_until.h"

namespace harmalux::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using native_engine::server::testing::PageClient;

struct Process {
  pid_t pid = 0;
  pid_t group = 0;
  char state = 0;
};

std::vector<Process> processes() {
  std::vector<Process> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    Process p;
    long parent = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &p.state, &parent, &group) != 3) continue;
    p.pid = static_cast<pid_t>(std::stol(name));
    p.group = static_cast<pid_t>(group);
    found.push_back(p);
  }
  return found;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    long ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == parent) found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return found;
}

// Whether any of these processes, or any member of their groups, still runs (zombies have ended).
bool any_runs(const std::set<pid_t>& pids, const std::set<pid_t>& groups) {
  for (const Process& p : processes()) {
    if (p.state == 'Z') continue;
    if (pids.contains(p.pid) || groups.contains(p.group)) return true;
  }
  return false;
}

bool runs_a_browser(pid_t parent) {
  for (const pid_t child : children_of(parent)) {
    std::ifstream in(fmt::format("/proc/{}/comm", child));
    std::string name;
    if (std::getline(in, name) && name.starts_with("chrom")) return true;
  }
  return false;
}

// The app's folders there, or (`everything`) also whatever else of the app's lies beside them.
std::vector<fs::path> private_folders(const fs::path& base, bool everything = false) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(base)) {
    if (!entry.path().filename().string().starts_with("harmalux-")) continue;
    if (everything || entry.is_directory()) found.push_back(entry.path());
  }
  return found;
}

// A folder as a killed run leaves it: made, then its process ends without tidying up.
fs::path left_by_a_killed_run(const fs::path& base) {
  const fs::path path = base / "left.txt";
  const pid_t child = ::fork();
  if (child == 0) {
    const auto dir = harmalux::paths::make_owned_dir(base);
    std::ofstream(path) << (dir ? dir->string() : std::string());
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  std::ifstream in(path);
  std::string made;
  std::getline(in, made);
  fs::remove(path);
  return made;
}

class AppLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Short, as /tmp is: the hidden browser makes a socket in it, whose path has a length limit.
    std::string temp = "/tmp/harmalux-test-XXXXXX";
    ASSERT_NE(::mkdtemp(temp.data()), nullptr);
    temp_ = temp;
    // The session's runtime folder, where the tray's pictures go.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    runtime_ = runtime;
    env_.set("HARMALUX_ENGINE_PORT", std::to_string(port_));
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_CACHE_HOME", (dir_ / "cache").string());
    env_.set("HARMALUX_ENGINE_VIRTUAL_MIDI", "0");
    env_.set("TMPDIR", temp_.string());
  }
  void TearDown() override {
    std::error_code ignored;
    if (!temp_.empty()) fs::remove_all(temp_, ignored);
  }

  // A page that was open before the app started: it connects as soon as the port answers.
  std::unique_ptr<PageClient> page_at_once(const std::string& origin) {
    std::unique_ptr<PageClient> page;
    wait_until([&] { return (page = PageClient::connect(port_, origin)) != nullptr; }, HANG_LIMIT);
    return page;
  }

  fs::path dir_;
  fs::path temp_;
  fs::path runtime_;
  std::uint16_t port_ = free_port();
  ScopedEnv env_;
};

TEST_F(AppLifecycle, APageThatConnectsAtOnceLoadsASlowInstrumentAndTheAppRunsOn) {
  const std::string origin = "http://127.0.0.1:5173";
  env_.set("HARMALUX_ENGINE_ORIGINS", origin);
  // Installed for this user alone.
  fs::create_directories(dir_ / ".clap");
  fs::create_symlink(TEST_SLOW_CLAP, dir_ / ".clap/slow.clap");
  env_.set("HOME", dir_.string());
  RunningApp app(HARMALUX_APP_PROGRAM, dir_ / "output.txt");
  auto page = page_at_once(origin);
  ASSERT_NE(page, nullptr) << app.output();
  page->send_text(R"({"type":"setProject","project":{"lanes":[{"id":"lead","gain":1,"pan":0,"mute":false,)"
                  R"("solo":false,"instrument":{"kind":"native","pluginId":"clap:harmalux.test.slow"},"notes":[]}],)"
                  R"("buses":[]}})");
  // The instrument is there once its parameters can be asked for.
  bool loaded = false;
  wait_until([&] {
    page->send_text(R"({"type":"pluginParams","key":"instrument:lead"})");
    loaded = page->read_type("pluginParams", 1000ms).has_value();
    return loaded || !app.alive();
  }, HANG_LIMIT);
  EXPECT_TRUE(loaded) << app.output();
  EXPECT_TRUE(app.alive()) << app.output();
  EXPECT_EQ(app.output().find("CRITICAL"), std::string::npos) << app.output();
}

// The render page of the site stand-in never ends its job: the hidden browser runs until the end.
constexpr const char* ENDLESS_RENDER_PAGE = R"(<!doctype html><meta charset="utf-8"><script>
const socket = new WebSocket(new URLSearchParams(location.search).get("ws"));
</script>)";

TEST_F(AppLifecycle, SignalsEndTheAppWithItsJobsChildrenAndFolders) {
  const auto wrapper = dir_ / "chromium";
  // As root Chromium needs --no-sandbox, which the product never adds: a wrapper does.
  std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox --headless --disable-gpu --no-first-run "
                            "--disable-background-networking --disable-component-update --disable-sync \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  env_.set("HARMALUX_CHROME", wrapper.string());
  HttpStandIn site([](const HttpRequest& r) {
    if (r.target.starts_with("/render")) return HttpReply{200, ENDLESS_RENDER_PAGE, {{"Content-Type", "text/html"}}};
    return HttpReply{204, {}, {}};
  });
  env_.set("HARMALUX_ENGINE_ORIGINS", site.base());

  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(fmt::format("signal {}", signal));
    const fs::path stale = left_by_a_killed_run(temp_);
    const fs::path stale_runtime = left_by_a_killed_run(runtime_);
    ASSERT_TRUE(fs::is_directory(stale) && fs::is_directory(stale_runtime));

    RunningApp app(HARMALUX_APP_PROGRAM, dir_ / "output.txt");
    auto page = page_at_once(site.base());
    ASSERT_NE(page, nullptr) << app.output();
    EXPECT_FALSE(fs::exists(stale)) << "a killed run's folder is removed at start";
    EXPECT_FALSE(fs::exists(stale_runtime)) << "also in the runtime folder";
    page->send_text(fmt::format(
        R"({{"type":"runJob","job":{{"id":"mix","kind":"mix","renderUrl":"{0}/render?job=mix",)"
        R"("uploadUrl":"{0}/storage/mix.wav?signature=S","progressUrl":"{0}/~/jobs/mix/progress",)"
        R"("finishUrl":"{0}/~/jobs/mix/finish","failUrl":"{0}/~/jobs/mix/fail","from":0,"to":1}}}})",
        site.base()));
    const auto accepted = page->read_type("job", HANG_LIMIT);
    ASSERT_TRUE(accepted && accepted->find("accepted") != std::string::npos) << app.output();

    // The browser runs, and the job's files lie in the app's private folder.
    // The tray's pictures lie in the app's private runtime folder.
    ASSERT_TRUE(wait_until([&] {
      return runs_a_browser(app.pid()) && private_folders(temp_).size() == 1 && private_folders(runtime_).size() == 1;
    }, HANG_LIMIT)) << app.output();
    std::set<pid_t> pids;
    std::set<pid_t> groups;
    for (const pid_t child : children_of(app.pid())) {
      pids.insert(child);
      groups.insert(::getpgid(child));
    }
    groups.erase(::getpgid(0));

    ASSERT_EQ(::kill(app.pid(), signal), 0);
    EXPECT_EQ(app.exit_status(HANG_LIMIT), 0) << app.output();
    EXPECT_FALSE(any_runs(pids, groups)) << "every child ended";
    EXPECT_EQ(private_folders(temp_, true), std::vector<fs::path>{}) << "the private folder is removed";
    EXPECT_EQ(private_folders(runtime_, true), std::vector<fs::path>{}) << "and the runtime one";
  }
}

}  // namespace
}  // namespace harmalux::testing
