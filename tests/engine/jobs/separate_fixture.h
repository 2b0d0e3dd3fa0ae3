#pragma once
// What the separation job's tests share: a TLS stand-in that serves the source audio (and the
// site), the environment a job reads, a reporter that records the job's course, and checks that
// the job left nothing behind.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "engine/jobs/job_reporter.h"
#include "engine/jobs/job_ticket.h"
#include "fixture_tools.h"
#include "scoped_env.h"
#include "stand_in_site.h"
#include "test_paths.h"

namespace separate_testing {

using jobs_site::HttpReply;
using jobs_site::HttpRequest;
using jobs_site::HttpStandIn;
using native_engine::jobs::JobEnd;
using native_engine::jobs::SiteAnswer;

// A folder of the running test's own: test programs run side by side.
inline std::filesystem::path test_dir(const std::string& what) {
  return harmalux::testing::scratch_dir(
      fmt::format("separate-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), what));
}

// One certificate for the whole test program: making it runs openssl.
inline const harmalux::testing::TestCertificate& certificate() {
  static const auto made = harmalux::testing::TestCertificate::make(test_dir("tls"));
  return made.value();
}

// Everything the job reports, in order, as readable lines.
class Recorder final : public native_engine::jobs::JobReporter {
 public:
  std::vector<std::string> events;
  std::function<SiteAnswer(float)> progress_answer = [](float) { return SiteAnswer(false); };
  std::function<SiteAnswer(std::string_view)> upload_answer = [](std::string_view) { return SiteAnswer(false); };
  SiteAnswer finish_answer = false;

  SiteAnswer progress(float percent) override {
    events.push_back(fmt::format("progress {}", percent));
    return progress_answer(percent);
  }
  void note(std::string_view text) override { events.push_back(fmt::format("note {}", text)); }
  SiteAnswer upload_separated(std::string_view stem, const std::filesystem::path& path) override {
    const auto bytes = harmalux::testing::read_bytes(path);
    events.push_back(fmt::format("upload {}: {}", stem, std::string(bytes.begin(), bytes.end())));
    return upload_answer(stem);
  }
  SiteAnswer finish_separation(double seconds) override {
    events.push_back(fmt::format("finish {}", seconds));
    return finish_answer;
  }
  void fail(std::string_view message) override { events.push_back(fmt::format("fail {}", message)); }

  SiteAnswer upload(const std::filesystem::path&, std::string_view) override { return unexpected_call(); }
  SiteAnswer upload_stem(std::string_view, const std::filesystem::path&) override { return unexpected_call(); }
  SiteAnswer finish() override {
    ADD_FAILURE() << "a separation finishes with its duration";
    return false;
  }

  std::vector<std::string> starting(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const auto& e : events) {
      if (e.starts_with(prefix)) found.push_back(e);
    }
    return found;
  }

 private:
  static SiteAnswer unexpected_call() {
    ADD_FAILURE() << "a separation uploads stems only";
    return false;
  }
};

// A TLS server on 127.0.0.1 that serves the source audio under /audio/ and answers everything
// else with the test's handler; the environment trusts it and allows it as a source host.
class SourceHost {
 public:
  std::map<std::string, std::string> audio;  // path → bytes
  std::function<HttpReply(const HttpRequest&)> other = [](const HttpRequest&) {
    return HttpReply{200, "{}", {}, false, false};
  };
  HttpStandIn server{[this](const HttpRequest& r) {
                       if (const auto found = audio.find(r.target); found != audio.end()) {
                         return HttpReply{200, found->second, {}, false, false};
                       }
                       if (r.target.starts_with("/audio/")) return HttpReply{404, "missing", {}, false, false};
                       return other(r);
                     },
                     certificate()};

  void trust(harmalux::testing::ScopedEnv& env, const std::filesystem::path& dir) const {
    env.set("HARMALUX_CA_FILE", certificate().ca.string());
    env.set("HARMALUX_ENGINE_ORIGINS", server.base());
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
  }
};

// Whether this process has a child that was never waited for.
inline bool child_left_behind() {
  errno = 0;
  const pid_t found = ::waitpid(-1, nullptr, WNOHANG);
  return !(found == -1 && errno == ECHILD);
}

// The job's files in the process's private temporary folder.
inline std::vector<std::string> temporary_leftovers() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(harmalux::paths::private_temp_dir().value())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

inline void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace separate_testing
