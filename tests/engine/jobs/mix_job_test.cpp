// The offline mix job in its whole course against a stand-in site: the board, the reports, the WAV
// that reaches storage, the finish, the link poll and the pages' "job" messages; and the ways the
// site, a missing project or an impossible length end it.
#include <malloc.h>

#include <cmath>
#include <functional>
#include <new>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/reference_project.h"
#include "engine/jobs/job_course.h"
#include "engine/jobs/mix_job.h"
#include "engine/jobs/temp_file.h"
#include "engine_lines.h"
#include "stand_in_site.h"

namespace {

using namespace native_engine::jobs;
using jobs_site::HttpReply;
using jobs_site::HttpRequest;
using jobs_site::HttpStandIn;

// The site's answer to each progress report, by its position (from 0); 204 otherwise.
struct MixSite {
  std::function<int(std::size_t)> progress_status = [](std::size_t) { return 204; };
  std::size_t progress_seen = 0;
  std::mutex mutex;
  HttpStandIn site{[this](const HttpRequest& r) {
    std::scoped_lock hold(mutex);
    if (r.target.ends_with("/progress")) return HttpReply{progress_status(progress_seen++), {}, {}, false, false};
    if (r.method == "GET") return HttpReply{200, R"({"itemPath":"/songs/mix-1","downloadUrl":"https://cdn.app/m.wav"})", {}, false, false};
    return HttpReply{r.method == "PUT" ? 200 : 204, {}, {}, false, false};
  }};

  std::vector<float> progress() const {
    std::vector<float> values;
    for (const auto& r : jobs_site::requests_to(site, "POST", "/~/jobs/j/progress")) {
      const auto document = harmalux::json::parse(r.body);
      values.push_back(static_cast<float>(document->find("progress")->as_double()));
    }
    return values;
  }
};

struct Course {
  JobBoard board;
  std::vector<JobNotice> notices;
  std::string log;

  void run(MixSite& site, std::optional<native_engine::project::ProjectSpec> project, double to,
           const native_engine::media::MediaLibrary& media) {
    JobTicket ticket = jobs_site::ticket_for(site.site.base());
    ticket.to = to;
    ticket.tail_seconds = 0;
    testing::internal::CaptureStderr();
    run_course(
        board, ticket,
        [&](JobReporter& reporter, const JobTicket& t) {
          return run_mix(reporter, {std::move(project), {}, 48000, media, mix_range(t)});
        },
        [&](const JobNotice& notice) { notices.push_back(notice); }, jobs_site::QuickWaits{}.timing());
    log = harmalux::testing::captured_engine_errors();
  }
};

TEST(MixJob, RendersUploadsFinishesAndLinksTheMix) {
  MixSite site;
  native_engine::media::MediaLibrary media;
  reference::add_clips(media);
  Course course;
  course.run(site, reference::project(), 3.0, media);

  // 2 at the start, then each second of audio (a third of the mix), then the end.
  const std::vector<float> progress = site.progress();
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0], 2.0f);
  EXPECT_NEAR(progress[1], 100.0f * 12 * 4096 / 144000, 1e-3);
  EXPECT_NEAR(progress[2], 100.0f * 24 * 4096 / 144000, 1e-3);
  EXPECT_EQ(progress[3], 100.0f);

  const auto puts = jobs_site::requests_to(site.site, "PUT", "/storage/j.wav");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].headers.at("content-type"), "audio/wav");
  const std::string& wav = puts[0].body;
  ASSERT_EQ(wav.size(), 44u + 144000u * 6u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  // The reference project sounds: the mix is not silence.
  EXPECT_NE(wav.find_first_not_of('\0', 44), std::string::npos);

  EXPECT_EQ(jobs_site::requests_to(site.site, "POST", "/~/jobs/j/finish").size(), 1u);
  EXPECT_TRUE(jobs_site::requests_to(site.site, "POST", "/~/jobs/j/fail").empty());
  EXPECT_EQ(jobs_site::requests_to(site.site, "GET", "/~/jobs/j").size(), 1u);
  const auto order = site.site.requests();
  EXPECT_EQ(order.back().method, "GET");  // the poll comes after the finish

  EXPECT_EQ(course.notices, (std::vector<JobNotice>{{"j", "done", std::nullopt}}));
  const auto entry = course.board.list().at(0);
  EXPECT_EQ(entry.state, "done");
  EXPECT_EQ(entry.progress, 100.0f);
  EXPECT_EQ(entry.summary, "Uploading");
  EXPECT_EQ(entry.link, site.site.base() + "/songs/mix-1");
  EXPECT_EQ(entry.download, "https://cdn.app/m.wav");
  EXPECT_TRUE(course.log.empty()) << course.log;
}

TEST(MixJob, ReportsOnlyStepsOfFivePoints) {
  MixSite site;
  native_engine::media::MediaLibrary media;
  Course course;
  course.run(site, native_engine::project::ProjectSpec{}, 40.0, media);
  // The render asks each 49152 frames, 2.56 % of 40 s; a step below 5 points waits, and the final
  // 100 follows 97.28 too closely to be sent.
  std::vector<float> expected{2.0f};
  for (int k = 2; k <= 38; k += 2) expected.push_back(100.0f * static_cast<float>(k * 49152) / 1920000.0f);
  const auto progress = site.progress();
  ASSERT_EQ(progress.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(progress[i], expected[i], 1e-3) << i;
  EXPECT_EQ(course.notices.at(0).state, "done");
}

TEST(MixJob, EndsAsTheSiteAndTheProjectSay) {
  struct Case {
    std::string name;
    std::function<int(std::size_t)> progress;
    bool project;
    double to;
    JobNotice notice;
    bool uploaded;
    std::string fail_body;
  };
  const std::vector<Case> cases = {
      {"the site ends the job at once", [](std::size_t) { return 409; }, true, 3, {"j", "stopped", {}}, false, ""},
      {"the site ends the job while it renders", [](std::size_t i) { return i == 1 ? 404 : 204; }, true, 3,
       {"j", "stopped", {}}, false, ""},
      {"the site cannot take progress", [](std::size_t) { return 500; }, true, 3, {"j", "done", {}}, true, ""},
      {"the site ends the job at its last report", [](std::size_t i) { return i == 3 ? 404 : 204; }, true, 3,
       {"j", "done", {}}, true, ""},
      {"no project", [](std::size_t) { return 204; }, false, 3,
       {"j", "failed", "the Harmalux app has no project to mix"}, false,
       R"({"error":"the Harmalux app has no project to mix"})"},
  };
  native_engine::media::MediaLibrary media;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    MixSite site;
    site.progress_status = test.progress;
    Course course;
    std::optional<native_engine::project::ProjectSpec> project;
    if (test.project) project.emplace();
    course.run(site, std::move(project), test.to, media);
    EXPECT_EQ(course.notices, std::vector<JobNotice>{test.notice});
    EXPECT_EQ(jobs_site::requests_to(site.site, "PUT", "/storage/j.wav").size(), test.uploaded ? 1u : 0u);
    const auto fails = jobs_site::requests_to(site.site, "POST", "/~/jobs/j/fail");
    EXPECT_EQ(fails.empty() ? "" : fails[0].body, test.fail_body);
    EXPECT_EQ(course.board.list().at(0).state, test.notice.state);
    if (test.notice.state == "failed") {
      EXPECT_EQ(course.log, "[jobs] j failed: " + *test.notice.error + "\n");
      EXPECT_TRUE(jobs_site::requests_to(site.site, "GET", "/~/jobs/j").empty());
    }
  }
}

// A ticket asking for more than a WAV file can hold fails with the reason instead of taking the
// engine down on a failed allocation.
TEST(MixJob, AMixLongerThanAWavFileFailsWithItsReason) {
  MixSite site;
  native_engine::media::MediaLibrary media;
  Course course;
  course.run(site, native_engine::project::ProjectSpec{}, 1e9, media);
  ASSERT_EQ(course.notices.size(), 1u);
  EXPECT_EQ(course.notices[0].state, "failed");
  ASSERT_TRUE(course.notices[0].error);
  EXPECT_FALSE(course.notices[0].error->empty());
  const auto fails = jobs_site::requests_to(site.site, "POST", "/~/jobs/j/fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_NE(fails[0].body.find(*course.notices[0].error), std::string::npos);
  EXPECT_TRUE(jobs_site::requests_to(site.site, "PUT", "/storage/j.wav").empty());
}

// An exception out of a job (memory running out, a library) ends it at its own boundary like any
// failure: the board, the pages and the site hear of it, and its files are gone.
TEST(JobCourse, AJobThatThrowsEndsFailedAndLeavesNothing) {
  struct Case {
    std::function<void()> thrown;
    std::string error;
  };
  const std::vector<Case> cases{
      {[] { throw std::bad_alloc(); }, "the job broke off inside the engine (out of memory)"},
      {[] { throw std::runtime_error("a library gave up"); }, "the job broke off inside the engine (a library gave up)"},
      {[] { throw 7; }, "the job broke off inside the engine (an unknown error)"},
  };
  for (const Case& c : cases) {
    MixSite site;
    JobBoard board;
    std::vector<JobNotice> notices;
    std::filesystem::path written;
    testing::internal::CaptureStderr();
    run_course(
        board, jobs_site::ticket_for(site.site.base()),
        [&](JobReporter& reporter, const JobTicket&) -> JobEnd {
          (void)reporter.progress(2);
          const TempFile file = TempFile::make("mix.wav").value();
          EXPECT_TRUE(file.write(std::vector<std::uint8_t>{1, 2, 3}));
          written = file.path();
          c.thrown();
          return JobEnd::done();
        },
        [&](const JobNotice& notice) { notices.push_back(notice); }, jobs_site::QuickWaits{}.timing());
    EXPECT_EQ(harmalux::testing::captured_engine_errors(), "[jobs] j failed: " + c.error + "\n");
    EXPECT_EQ(notices, (std::vector<JobNotice>{{"j", "failed", c.error}}));
    ASSERT_EQ(board.list().size(), 1u);
    EXPECT_EQ(board.list()[0].state, "failed");
    const auto fails = jobs_site::requests_to(site.site, "POST", "/~/jobs/j/fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_NE(fails[0].body.find(c.error), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(written));
  }
}

// The rendered mix is on disk before it goes up: its bytes in memory are let go first, so a long mix
// is not held twice (in memory and in the file) for the length of its upload.
TEST(MixJob, TheMixLeavesMemoryBeforeItsUpload) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer keeps its own account of the heap";
#else
  struct AtUpload final : JobReporter {
    std::size_t in_use = 0;
    std::uintmax_t file_size = 0;
    SiteAnswer progress(float) override { return false; }
    SiteAnswer upload(const std::filesystem::path& path, std::string_view) override {
      const struct mallinfo2 heap = ::mallinfo2();
      in_use = heap.uordblks + heap.hblkhd;
      file_size = std::filesystem::file_size(path);
      return false;
    }
    SiteAnswer upload_separated(std::string_view, const std::filesystem::path&) override { return false; }
    SiteAnswer finish_separation(double) override { return false; }
    SiteAnswer upload_stem(std::string_view, const std::filesystem::path&) override { return false; }
    SiteAnswer finish() override { return false; }
    void fail(std::string_view message) override { ADD_FAILURE() << message; }
  } reporter;
  native_engine::media::MediaLibrary media;
  // Two minutes at 48 kHz: 34.56 MB of 24-bit stereo.
  EXPECT_EQ(run_mix(reporter, {native_engine::project::ProjectSpec{}, {}, 48000, media, {0, 120, 0}}), JobEnd::done());
  ASSERT_GT(reporter.file_size, 34'000'000u);
  EXPECT_LT(reporter.in_use, reporter.file_size);
#endif
}

}  // namespace
