// Every job kind when the process's private temporary folder cannot be made (TMPDIR names a folder
// that does not exist): the job fails at once with a text, starts nothing, fetches nothing and
// writes nothing in the working folder. The folder is made once per process, so the jobs run in a
// fresh copy of the test program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/jobs/mix_job.h"
#include "engine/jobs/render_page_jobs.h"
#include "engine/jobs/separate_job.h"
#include "page_stand_in.h"
#include "separate_fixture.h"

namespace {

using namespace native_engine::jobs;

// What a job reported, in order.
struct Said final : JobReporter {
  // Order matters here: the whole list is compared, so an extra event or one out of turn counts as
  // a problem.
  std::vector<std::string> events;
  // false tells the job that the site wants it to go on, so any early end comes from the job
  // itself. A whole percentage prints without decimals, giving "progress 2".
  SiteAnswer progress(float percent) override {
    events.push_back(fmt::format("progress {}", percent));
    return false;
  }
  // The uploads all record the same word, since these jobs must not reach any of them and which
  // one it was makes no difference.
  SiteAnswer upload(const std::filesystem::path&, std::string_view) override { return record("upload"); }
  SiteAnswer upload_separated(std::string_view, const std::filesystem::path&) override { return record("upload"); }
  SiteAnswer finish_separation(double) override { return record("finish"); }
  SiteAnswer upload_stem(std::string_view, const std::filesystem::path&) override { return record("upload"); }
  SiteAnswer finish() override { return record("finish"); }
  void fail(std::string_view message) override { events.push_back(fmt::format("fail {}", message)); }

 private:
  SiteAnswer record(std::string event) {
    events.push_back(std::move(event));
    return false;
  }
};

// The problems seen, one a line; none when every job failed at once and left nothing.
std::string run_every_kind(const std::filesystem::path& work, const std::filesystem::path& missing) {
  // Problems are gathered as text because this runs in the child of a death test, where the parent
  // sees only the exit code and stderr.
  std::string problems;
  const auto check = [&](const std::string& kind, const JobEnd& end, const Said& said, const std::string& text,
                         const std::vector<std::string>& before) {
    // The job must report the given progress steps, then exactly one failure with the same text as
    // its JobEnd, and nothing after that.
    std::vector<std::string> expected = before;
    expected.push_back("fail " + text);
    if (end != JobEnd::failed(text)) problems += fmt::format("{}: ended {} ({})\n", kind, state_name(end.state), end.error);
    if (said.events != expected) problems += fmt::format("{}: reported {}\n", kind, fmt::join(said.events, " | "));
  };
  // The system's text for a missing path, led by the path itself. Each kind of job puts its own
  // words around it or passes it on bare.
  const std::string no_folder = fmt::format("{}: No such file or directory", missing.string());

  native_engine::media::MediaLibrary media;
  Said mix;
  // The project is empty, but the job must fail on the folder before that could matter.
  check("mix", run_mix(mix, {native_engine::project::ProjectSpec{}, {}, 48000, media, {0, 30, 0}}), mix,
        "the mix could not be written to disk (" + no_folder + ")", {"progress 2"});

  // A page that would send a mix, stems and a video at once, were it started.
  const std::string page = "connect\ntext {\"type\":\"audio\"}\nwav 0.2\n"
                           "text {\"type\":\"stem\",\"lane\":\"drums\",\"index\":0,\"count\":1}\nwav 0.2\n"
                           "text {\"type\":\"start\",\"width\":32,\"height\":32,\"fps\":30}\nframes 3 32 32\n"
                           "text {\"type\":\"end\"}\n";
  using Runner = JobEnd (*)(JobReporter&, const JobTicket&, const SessionTiming&);
  // The three runners share one signature, so the same page script and the same checks serve them
  // all.
  for (const auto& [kind, runner] : std::vector<std::pair<std::string, Runner>>{
           {"mix", run_page_mix}, {"stems", run_page_stems}, {"render", run_render}}) {
    // Made anew for each kind, so arguments recorded for one job cannot be taken for another's. An
    // empty list afterwards means the browser was never launched.
    page_stand_in::StandInBrowser browser("no-folder-" + kind, page);
    JobTicket ticket;
    ticket.id = "j";
    ticket.kind = kind;
    // Nothing has to answer here, because the job must end before a page is opened.
    ticket.render_url = "http://127.0.0.1:9/render";
    Said said;
    check("page " + kind, runner(said, ticket, {}), said, "the job's folder could not be made (" + no_folder + ")",
          {"progress 2"});
    if (!browser.arguments().empty()) problems += fmt::format("page {}: the browser started\n", kind);
  }

  harmalux::testing::ScopedEnv env;
  // The audio, the trust in its host and the worker's settings are all put in place, so that the
  // missing folder is the one thing left to stop the separation.
  separate_testing::SourceHost host;
  host.audio["/audio/song.mp3"] = "the audio";
  host.trust(env, work.parent_path());
  env.set("HARMALUX_ML_BIN", (harmalux::testing::binary_dir() / "tests" / "engine" / "jobs" / "stand_in_worker").string());
  env.set("HARMALUX_ML_MODELS", "/models");
  env.set("HARMALUX_ML_RUNTIME", "/lib/libonnxruntime.so");
  JobTicket ticket;
  ticket.id = "s";
  ticket.kind = "separate";
  ticket.source_url = host.server.base() + "/audio/song.mp3";
  Said separate;
  // Separation reports 1 and 9 before it fails, and its text has no words in front of the path.
  // The 9 does not mean that audio arrived, as the request check below shows.
  check("separate", run_separate(separate, ticket, [] { return false; }), separate, no_folder,
        {"progress 1", "progress 9"});
  if (!host.server.requests().empty()) problems += "separate: the audio was fetched\n";

  // The working folder was created empty and is the child's current directory, so a job that fell
  // back to a relative path would leave an entry here. The host's own files go to the parent
  // folder and are not counted.
  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    problems += fmt::format("{} written in the working folder\n", entry.path().filename().string());
  }
  return problems;
}

TEST(JobFolders, WithoutAPrivateFolderEveryJobFailsAtOnceAndWritesNothing) {
  // In this style the child starts the program again and runs this test from its top, so the lines
  // before EXPECT_EXIT run in both processes. A plain fork would inherit a private folder that an
  // earlier test had already made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto work = harmalux::testing::scratch_dir("job-folders") / "work";
  // Only work is created. This sibling must stay absent, since TMPDIR points at it.
  const auto missing = work.parent_path() / "no-such-folder";
  std::filesystem::create_directories(work);
  // The child exits with 0 when each job failed as expected, 1 when problems were found and 2 when
  // it could not enter the working folder. _Exit runs no destructors and need not flush streams,
  // hence the explicit fflush before it. On a mismatch, the problems written to stderr appear in
  // the parent's failure message.
  EXPECT_EXIT(
      {
        harmalux::testing::ScopedEnv env;
        env.set("TMPDIR", missing.string());
        env.set("HARMALUX_FFMPEG", "/usr/bin/ffmpeg");
        if (::chdir(work.c_str()) != 0) std::_Exit(2);
        const std::string problems = run_every_kind(work, missing);
        std::fputs(problems.empty() ? "every job failed at once\n" : problems.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "every job failed at once");
}

}  // namespace
