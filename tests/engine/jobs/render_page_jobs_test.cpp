// The page mix, page stems and video jobs against the stand-in site and the stand-in browser: what
// reaches storage and the site, the progress and notes, every failure text reported once, the
// site ending a job, and nothing left running or on disk afterwards. Videos are read back with
// ffprobe.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "engine/jobs/job_course.h"
#include "engine/jobs/render_page_jobs.h"
#include "page_stand_in.h"
#include "stand_in_site.h"

namespace {

using namespace native_engine::jobs;
using namespace std::chrono_literals;
using jobs_site::HttpReply;
using jobs_site::HttpRequest;
using jobs_site::HttpStandIn;
using page_stand_in::StandInBrowser;

// The second and third values are `poll` and `read_timeout`. They are short so that scripts which
// fall silent fail quickly; tests that need longer pass their own timing to run() or to the job.
const SessionTiming QUICK{2000ms, 20ms, 1000ms};

// The site and its storage; progress reports are answered by their position (from 0).
struct PageSite {
  // Gets the position of the report and returns the status to answer with. Position 0 is the 2
  // percent a job reports at its start, so a test can end the job at a chosen report.
  std::function<int(std::size_t)> progress_status = [](std::size_t) { return 204; };
  std::size_t progress_seen = 0;
  std::mutex mutex;
  // Comes after the members its handler uses, for they must be built before the first request and
  // outlive the last one. The mutex keeps the count of progress reports in step with the answers.
  HttpStandIn site{[this](const HttpRequest& r) {
    std::scoped_lock hold(mutex);
    if (r.target.ends_with("/progress")) return HttpReply{progress_status(progress_seen++), {}, {}, false, false};
    // The answer from which the course test's link is made: its itemPath is appended to the site's
    // address.
    if (r.method == "GET") return HttpReply{200, R"({"itemPath":"/songs/1"})", {}, false, false};
    return HttpReply{r.method == "PUT" ? 200 : 204, {}, {}, false, false};
  }};

  JobTicket ticket(const std::string& kind) const {
    JobTicket t = jobs_site::ticket_for(site.base());
    t.kind = kind;
    t.render_url = site.base() + "/render?job=j";
    // Two lanes have an upload: drums, and the empty lane that takes stems announced without one.
    // The stem tests count on "ghost" having none.
    t.stem_uploads = {{"drums", site.base() + "/storage/drums.wav?signature=S1", std::nullopt},
                      {"", site.base() + "/storage/unnamed.wav?signature=S2", std::nullopt}};
    return t;
  }
  std::vector<HttpRequest> puts() const {
    std::vector<HttpRequest> found;
    for (const auto& r : site.requests()) {
      if (r.method == "PUT") found.push_back(r);
    }
    return found;
  }
  // The bodies sent to one step of the job, in order. Tests often need just their number, to show
  // that a step was reported once or not at all.
  std::vector<std::string> posts_to(const std::string& step) const {
    std::vector<std::string> bodies;
    for (const auto& r : jobs_site::requests_to(site, "POST", "/~/jobs/j/" + step)) bodies.push_back(r.body);
    return bodies;
  }
};

// The site's reporter, with what the job told it on the way.
struct Recording final : JobReporter {
  // Held by reference, so the reporter has to outlive the recording.
  HttpReporter& site;
  std::vector<float> progressed;
  std::vector<std::string> notes;
  std::vector<std::string> failures;
  std::vector<std::pair<std::string, std::string>> stems;  // lane, file name

  explicit Recording(HttpReporter& inner) : site(inner) {}
  SiteAnswer progress(float percent) override {
    // Recorded before it is passed on, so a report the site answers by ending the job is still in
    // the list.
    progressed.push_back(percent);
    return site.progress(percent);
  }
  SiteAnswer upload(const std::filesystem::path& path, std::string_view type) override { return site.upload(path, type); }
  SiteAnswer upload_separated(std::string_view stem, const std::filesystem::path& path) override {
    return site.upload_separated(stem, path);
  }
  SiteAnswer finish_separation(double seconds) override { return site.finish_separation(seconds); }
  SiteAnswer upload_stem(std::string_view lane, const std::filesystem::path& path) override {
    // Keeps the file's name without its folder, which is enough to check how stems are numbered.
    stems.emplace_back(lane, path.filename().string());
    return site.upload_stem(lane, path);
  }
  // Kept here and not passed on to the site's reporter, unlike the other calls.
  void note(std::string_view text) override { notes.emplace_back(text); }
  SiteAnswer finish() override { return site.finish(); }
  void fail(std::string_view message) override {
    // Recorded as well as sent: the list shows what the job said, the site's requests show what
    // arrived, and the tests compare both with one expected failure.
    failures.emplace_back(message);
    site.fail(message);
  }
};

using Runner = JobEnd (*)(JobReporter&, const JobTicket&, const SessionTiming&);

// What is left to check after run() has returned and its reporter and browser are gone.
struct Run {
  JobEnd end;
  std::vector<float> progressed;
  std::vector<std::string> notes;
  std::vector<std::string> failures;
  std::vector<std::pair<std::string, std::string>> stems;
};

// The job folders and browsers a job leaves behind: none, once it has returned.
std::vector<std::string> leftovers() {
  std::vector<std::string> found;
  const auto temp = harmalux::paths::private_temp_dir();
  // Takes for granted that the private folder exists; iterating over a missing one would throw and
  // fail the test.
  for (const auto& entry : std::filesystem::directory_iterator(*temp)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-page") || name.ends_with("-render")) found.push_back(name);
  }
  // Browsers and helpers of this process's jobs: their command lines name its private folder.
  if (!page_stand_in::live_processes_mentioning(temp->string()).empty()) found.emplace_back("a browser");
  return found;
}

// Runs one job against a scripted browser and checks for leftovers as soon as it returns, so each
// test that comes through here also tests the clean-up. Jobs called directly do not get these
// checks.
Run run(PageSite& site, Runner runner, const JobTicket& ticket, const std::string& script,
        const SessionTiming& timing = QUICK) {
  // Has to stay in scope while the job runs, since the job finds its browser through the variables
  // set here.
  StandInBrowser browser("job", script);
  HttpReporter reporter(ticket, jobs_site::QuickWaits{}.timing());
  Recording recording(reporter);
  const JobEnd end = runner(recording, ticket, timing);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // Counts zombies among all children of the test process, not just the job's, so a helper that
  // starts a process must wait for it too.
  EXPECT_EQ(page_stand_in::unreaped_children(), 0);
  (void)site;
  return {end, recording.progressed, recording.notes, recording.failures, recording.stems};
}

// Announces a mix and sends it as a WAV of the given length. The number is written with six
// decimals: 0.1 becomes "0.100000".
std::string wav_message(double seconds) { return "text {\"type\":\"audio\"}\nwav " + std::to_string(seconds) + "\n"; }

// ---------------------------------------------------------------------------------------------
// Page mix

TEST(PageMixJob, DeliversTheLastMixTheRenderPageSentAfterAudio) {
  PageSite site;
  const auto result = run(site, run_page_mix, site.ticket("mix"),
                          "connect\n"
                          "binary 7\n"  // not announced: ignored
                          "text {\"type\":\"progress\",\"progress\":50}\n"
                          "text {\"type\":\"progress\",\"progress\":51}\n"
                          "text {\"type\":\"audio\"}\nbinary 1000\n"
                          "text {\"type\":\"stem\",\"lane\":\"drums\"}\n"
                          "text {\"type\":\"audio\"}\nbinary 2000\n"
                          "text {\"type\":\"progress\",\"progress\":150}\n"
                          "text {\"type\":\"end\"}\n");
  EXPECT_EQ(result.end, JobEnd::done());
  // The page's 0 to 100 is mapped to 5 to 90: 50 gives 5 + 0.85 x 50 = 47.5. 51 would give 48.35,
  // less than 2 further on, and is held back. 150 is cut to 100 and gives 90.
  EXPECT_EQ(result.progressed, (std::vector<float>{2.0f, 47.5f, 90.0f}));
  const auto puts = site.puts();
  ASSERT_EQ(puts.size(), 1u);
  // The size tells the two mixes apart: the second replaced the first, and the stem announced
  // between them changed nothing.
  EXPECT_EQ(puts[0].body.size(), 2000u);
  EXPECT_EQ(puts[0].headers.at("content-type"), "audio/wav");
  EXPECT_EQ(site.posts_to("finish").size(), 1u);
  EXPECT_TRUE(result.failures.empty());
}

// Other local programs on the job's port before the page (silent, sending no HTTP, a port scan, a
// page of another origin) are turned away, and the job goes on to deliver the page's mix.
TEST(PageMixJob, OtherProgramsOnThePortDoNotKeepThePageOut) {
  // The first timing is raised from 2 s to 60 s, because the page connects last, after the four
  // others have had their turn.
  PageSite site;
  const auto result = run(site, run_page_mix, site.ticket("mix"),
                          "peer silent\npeer garbage\npeer scan\nknock https://evil.example\nconnect\n" +
                              wav_message(0.1) + "text {\"type\":\"end\"}\n",
                          {60000ms, QUICK.poll, QUICK.read_timeout});
  EXPECT_EQ(result.end, JobEnd::done());
  EXPECT_EQ(site.puts().size(), 1u);
  EXPECT_TRUE(result.failures.empty());
}

TEST(PageMixJob, AClosingFrameEndsTheStreamLikeEnd) {
  PageSite site;
  // The mix is complete when the closing frame comes, so it is delivered without an "end" message.
  // A script that merely stops after its mix fails instead.
  const auto result = run(site, run_page_mix, site.ticket("mix"), "connect\n" + wav_message(0.1) + "close\n");
  EXPECT_EQ(result.end, JobEnd::done());
  EXPECT_EQ(site.puts().size(), 1u);
}

TEST(PageMixJob, FailsWithTheDesignedTextsReportedOnce) {
  struct Case {
    std::string script;
    std::string error;
  };
  // A binary message without an "audio" before it is ignored, so the second case ends with the
  // same text as the first. "not json" starts like null and goes wrong at its second letter, hence
  // column 2. The last browser exits before it connects, which has a text of its own.
  const std::vector<Case> cases{
      {"connect\ntext {\"type\":\"end\"}\n", "the render page sent no sound (is anything playing in the range?)"},
      {"connect\nbinary 20\ntext {\"type\":\"end\"}\n", "the render page sent no sound (is anything playing in the range?)"},
      {"connect\ntext {\"type\":\"error\",\"error\":\"no lanes\"}\n", "the render page failed: no lanes"},
      {"connect\ntext not json\n", "the render page sent nonsense (expected ident at line 1 column 2)"},
      {"connect\ntext {\"type\":\"audio\"}\n", "the render page stopped sending after the mix"},
      {"exit 1\n", "the hidden browser closed before the render started"},
  };
  for (const auto& c : cases) {
    PageSite site;
    const auto result = run(site, run_page_mix, site.ticket("mix"), c.script);
    EXPECT_EQ(result.end, JobEnd::failed(c.error)) << c.script;
    EXPECT_EQ(result.failures, std::vector<std::string>{c.error});
    EXPECT_EQ(site.posts_to("fail").size(), 1u);
    EXPECT_TRUE(site.puts().empty());
  }
}

TEST(PageMixJob, FailsBeforeTheBrowserWithoutARenderPageOrABrowser) {
  PageSite site;
  JobTicket no_page = site.ticket("mix");
  no_page.render_url.reset();
  EXPECT_EQ(run(site, run_page_mix, no_page, "connect\n").end, JobEnd::failed("the job has no render page"));
  harmalux::testing::ScopedEnv env;
  StandInBrowser browser("none", "");
  env.set("HARMALUX_CHROME", "/nonexistent/chrome");
  HttpReporter reporter(site.ticket("mix"), jobs_site::QuickWaits{}.timing());
  EXPECT_EQ(run_page_mix(reporter, site.ticket("mix"), QUICK), JobEnd::failed("no Chrome or Edge on this computer to mix with"));
  EXPECT_EQ(run_page_stems(reporter, site.ticket("stems"), QUICK), JobEnd::failed("no Chrome or Edge on this computer to mix with"));
}

TEST(PageMixJob, TheSiteEndingTheJobStopsItWithoutAnotherWord) {
  // At the start, and while the page plays.
  for (std::size_t at : {0u, 1u}) {
    PageSite site;
    // With 0 the report of 2 percent is refused, before the page has played. With 1 it is the
    // page's 50, reported as 47.5, and the mix that follows must not be delivered.
    site.progress_status = [at](std::size_t i) { return i == at ? 409 : 204; };
    const auto result = run(site, run_page_mix, site.ticket("mix"),
                            "connect\ntext {\"type\":\"progress\",\"progress\":50}\n" + wav_message(0.1) +
                                "text {\"type\":\"end\"}\n");
    EXPECT_EQ(result.end, JobEnd::stopped());
    EXPECT_TRUE(site.puts().empty());
    EXPECT_TRUE(site.posts_to("fail").empty());
    EXPECT_TRUE(site.posts_to("finish").empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Page stems

TEST(PageStemsJob, DeliversEachStemToItsLaneWithANote) {
  PageSite site;
  const auto result = run(site, run_page_stems, site.ticket("stems"),
                          "connect\n"
                          "text {\"type\":\"audio\"}\n"
                          "text {\"type\":\"stem\",\"lane\":\"ghost\",\"name\":\"x\",\"index\":0,\"count\":2}\n"
                          // The second announcement replaces the first.
                          "text {\"type\":\"stem\",\"lane\":\"drums\",\"name\":\"\",\"index\":3,\"count\":8}\n"
                          "binary 100\n"
                          "text {\"type\":\"progress\",\"progress\":-5}\n"
                          "text {\"type\":\"stem\",\"name\":\"Bass\",\"index\":1234,\"count\":8}\n"
                          "binary 200\n"
                          "text {\"type\":\"stem\",\"lane\":\"drums\",\"name\":\"Keys\",\"index\":-1,\"count\":2.5}\n"
                          "binary 300\n"
                          "text {\"type\":\"stem\",\"lane\":\"drums\",\"name\":\"Pad\",\"index\":2.5}\n"
                          "binary 400\n"
                          "text {\"type\":\"end\"}\n");
  EXPECT_EQ(result.end, JobEnd::done());
  // Notes count from 1 while the page's index counts from 0: index 3 of 8 is "Stem 4 of 8". An
  // empty name becomes "a track". A negative, fractional or absent number counts as 0, so index -1
  // gives "Stem 1", and count 2.5 or none gives "of 0".
  EXPECT_EQ(result.notes, (std::vector<std::string>{"Stem 4 of 8 · a track", "Stem 1235 of 8 · Bass", "Stem 1 of 0 · Keys",
                                                    "Stem 1 of 0 · Pad"}));
  // File names use the index as sent, filled up to three digits; 1234 keeps its four. The last two
  // stems both fall back to index 0 and share a name, yet each is uploaded with its own turn.
  EXPECT_EQ(result.stems, (std::vector<std::pair<std::string, std::string>>{
                              {"drums", "stem-003.wav"}, {"", "stem-1234.wav"}, {"drums", "stem-000.wav"}, {"drums", "stem-000.wav"}}));
  const auto puts = site.puts();
  // The ghost announcement was replaced before its bytes came, so it neither uploads nor fails.
  // The earlier "audio" does not claim the first binary message either.
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_TRUE(puts[0].target.starts_with("/storage/drums.wav"));
  EXPECT_EQ(puts[0].body.size(), 100u);
  EXPECT_TRUE(puts[1].target.starts_with("/storage/unnamed.wav"));
  EXPECT_EQ(puts[1].body.size(), 200u);
  // The page's -5 is raised to 0 and reported as 5.
  EXPECT_EQ(result.progressed, (std::vector<float>{2.0f, 5.0f}));
  EXPECT_EQ(site.posts_to("finish"), std::vector<std::string>{"{}"});
}

TEST(PageStemsJob, FailsWithTheDesignedTextsAndKeepsWhatWasDelivered) {
  struct Case {
    std::string script;
    std::string error;
    std::size_t delivered;
  };
  // One announcement serves one binary message. A further "binary 10" after this has no lane to go
  // to, which the second case relies on.
  const std::string drums = "text {\"type\":\"stem\",\"lane\":\"drums\",\"index\":0,\"count\":2}\nbinary 10\n";
  const std::vector<Case> cases{
      {"connect\ntext {\"type\":\"end\"}\n", "the render page sent no stems", 0},
      {"connect\n" + drums + "binary 10\n", "a stem came without its lane", 1},
      {"connect\n" + drums + "text {\"type\":\"stem\",\"lane\":\"ghost\"}\nbinary 10\n",
       "storage did not take the stem of ghost (no upload for lane ghost)", 1},
      {"connect\n" + drums + drums, "the render page stopped sending after 2 stems", 2},
      {"connect\n" + drums + "drop\n", "the render page closed the stream after 1 stems (", 1},
  };
  for (const auto& c : cases) {
    PageSite site;
    const auto result = run(site, run_page_stems, site.ticket("stems"), c.script);
    ASSERT_EQ(result.end.state, JobEnd::State::failed) << c.script;
    // Compares just the beginning, since the text for a dropped connection goes on with a reason
    // in brackets that is not pinned here.
    EXPECT_TRUE(result.end.error.starts_with(c.error)) << result.end.error;
    EXPECT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(site.posts_to("fail").size(), 1u);
    // Stems that reached storage before the failure stay there, and the failing one must not have
    // been sent: for ghost the job fails before any PUT.
    EXPECT_EQ(site.puts().size(), c.delivered);
    EXPECT_TRUE(site.posts_to("finish").empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Video

// What ffprobe reads in a file: one line per stream, "codec profile width height frames".
std::vector<std::string> probe(const std::string& bytes) {
  const auto file = harmalux::testing::scratch_dir("video-probe") / "render.mp4";
  std::ofstream(file, std::ios::binary) << bytes;
  // -count_frames makes ffprobe decode the streams, so the number is that of frames really
  // readable and not a figure from the file's header. csv=p=0 leaves out the section name at the
  // start of each line.
  const std::string command = "ffprobe -v error -count_frames -show_entries "
                              "stream=codec_name,profile,width,height,nb_read_frames -of csv=p=0 '" +
                              file.string() + "'";
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[512];
  while (pipe && std::fgets(line, sizeof line, pipe)) lines.emplace_back(line, std::strcspn(line, "\n"));
  // Also waits for the shell, which would otherwise remain as a zombie and be counted by
  // unreaped_children(). If popen failed, the list stays empty and the caller's check on it fails.
  if (pipe) ::pclose(pipe);
  return lines;
}

struct VideoJobs : ::testing::Test {
  harmalux::testing::ScopedEnv env;
  // Runs before each test, so a test that needs another encoder sets the variable again in its
  // body.
  void SetUp() override { env.set("HARMALUX_FFMPEG", "/usr/bin/ffmpeg"); }
};

// The page's opening message, at 30 frames a second. `frames` is the announced number, with 0
// where a test does not announce one; `audio` says that a mix will follow, and frames are refused
// until it has come.
std::string start(int width, int height, int frames, bool audio) {
  return "text {\"type\":\"start\",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
         ",\"fps\":30,\"frames\":" + std::to_string(frames) + ",\"audio\":" + (audio ? "true" : "false") + "}\n";
}

TEST_F(VideoJobs, EncodesFramesAndMixIntoAFastStartMp4) {
  PageSite site;
  // The mix is sent before the frames because the start announced sound. Its 0.5 s is shorter than
  // the picture's 30 / 30 = 1 s, which is why padding is needed.
  const auto result = run(site, run_render, site.ticket("render"),
                          "connect\n" + start(64, 48, 30, true) + wav_message(0.5) +
                              "text {\"type\":\"progress\",\"progress\":50}\nframes 30 64 48\ntext {\"type\":\"end\"}\n");
  EXPECT_EQ(result.end, JobEnd::done());
  const auto puts = site.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].headers.at("content-type"), "video/mp4");
  // Picture and sound, the sound padded to the picture's second; the index before the media.
  const auto streams = probe(puts[0].body);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0], "h264,High,64,48,30");
  EXPECT_TRUE(streams[1].starts_with("aac,LC,")) << streams[1];
  EXPECT_LT(puts[0].body.find("moov"), puts[0].body.find("mdat"));
  // 2 at the start; the frames from 5 to 90, every 2 or more; 92 once encoded; the page's own
  // progress is not the video's.
  ASSERT_GE(result.progressed.size(), 4u);
  EXPECT_EQ(result.progressed[0], 2.0f);
  // Each frame adds 85 / 30 = 2.83, more than the step of 2, so the first two frames are both
  // reported: 7.83 and 10.67.
  EXPECT_FLOAT_EQ(result.progressed[1], 5.0f + 85.0f / 30);
  EXPECT_FLOAT_EQ(result.progressed[2], 5.0f + 85.0f * 2 / 30);
  EXPECT_EQ(result.progressed[result.progressed.size() - 2], 90.0f);
  EXPECT_EQ(result.progressed.back(), 92.0f);
  EXPECT_EQ(site.posts_to("finish").size(), 1u);
}

TEST_F(VideoJobs, ProgressFollowsTheAnnouncedFrames) {
  struct Case {
    int announced;
    int sent;
    std::vector<float> frames_progress;
  };
  // With no announced number the first frame already counts as all of them and gives 90. Of 100
  // announced, frame 1 gives 5.85; frames 2 and 3 give 6.7 and 7.55, less than 2 further on, and
  // are held back; frame 4 gives 8.4. Of 2 announced, the second frame reaches 90 and the three
  // surplus ones add nothing.
  const std::vector<Case> cases{
      {0, 3, {90.0f}},
      {100, 4, {5.85f, 8.4f}},
      {2, 5, {47.5f, 90.0f}},
  };
  for (const auto& c : cases) {
    PageSite site;
    const auto result = run(site, run_render, site.ticket("render"),
                            "connect\n" + start(64, 48, c.announced, false) + "frames " + std::to_string(c.sent) +
                                " 64 48\ntext {\"type\":\"end\"}\n");
    ASSERT_EQ(result.end, JobEnd::done());
    std::vector<float> expected{2.0f};
    // The whole list is the 2 at the start, the reports for the frames, and the 92 once encoded.
    expected.insert(expected.end(), c.frames_progress.begin(), c.frames_progress.end());
    expected.push_back(92.0f);
    ASSERT_EQ(result.progressed.size(), expected.size()) << c.announced;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(result.progressed[i], expected[i]) << c.announced;
  }
}

TEST_F(VideoJobs, ANewStartOrALateMixReplacesTheEncoder) {
  PageSite site;
  const auto result = run(site, run_render, site.ticket("render"),
                          "connect\n" + start(32, 32, 0, false) + "frames 5 32 32\n" + start(48, 32, 0, false) +
                              "frames 7 48 32\n" + wav_message(1.0) + "frames 12 48 32\ntext {\"type\":\"end\"}\n");
  ASSERT_EQ(result.end, JobEnd::done());
  const auto streams = probe(site.puts().at(0).body);
  ASSERT_EQ(streams.size(), 2u);
  // Just the last 12 frames are in the file. The second start drops the 5 frames of 32 x 32, and
  // the mix, coming after a start without sound, begins the picture again and drops the 7 before
  // it.
  EXPECT_EQ(streams[0], "h264,High,48,32,12");
  EXPECT_TRUE(streams[1].starts_with("aac,LC,")) << streams[1];
}

// The page's mix is read as WAV and as nothing else: a file in another format (here FLAC, which the
// encoder would otherwise read happily) fails the video instead of being guessed at.
TEST_F(VideoJobs, TheMixIsReadOnlyAsWav) {
  const auto flac = harmalux::testing::scratch_dir("video-flac-mix") / "mix.flac";
  // Makes half a second of real FLAC with the ffmpeg found on the path; without it the test stops
  // here, as the job would then fail for another reason.
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i sine=duration=0.5 -y '" + flac.string() + "'").c_str()), 0);
  PageSite site;
  const auto result = run(site, run_render, site.ticket("render"),
                          "connect\n" + start(32, 32, 0, true) + "text {\"type\":\"audio\"}\nfile " + flac.string() +
                              "\nframes 3 32 32\ntext {\"type\":\"end\"}\n");
  ASSERT_EQ(result.end.state, JobEnd::State::failed);
  // The rest of the text comes from the encoder and is left open.
  EXPECT_TRUE(result.end.error.starts_with("the video encoder")) << result.end.error;
  EXPECT_TRUE(site.puts().empty());
}

TEST_F(VideoJobs, FailsWithTheDesignedTextsReportedOnce) {
  struct Case {
    std::string script;
    std::string error;
  };
  // In the second case the start announced sound, so a frame before the mix is refused with the
  // same text as a frame before any start. Column 25 is where the number 1280.5 begins in its
  // message. The count in "after frame 2" is of the frames received, as the start announced none.
  const std::vector<Case> cases{
      {"connect\nframes 1 64 48\n", "a frame came before the start"},
      {"connect\n" + start(64, 48, 0, true) + "frames 1 64 48\n", "a frame came before the start"},
      {"connect\n" + wav_message(0.1), "the mix came before the start"},
      {"connect\ntext {\"type\":\"end\"}\n", "the render page sent no picture"},
      {"connect\ntext {\"type\":\"start\",\"width\":1280.5,\"height\":720,\"fps\":30}\n",
       "the render page's start is incomplete (invalid type: floating point `1280.5`, expected u32 at line 1 column 25)"},
      {"connect\n" + start(64, 48, 0, false) + "frames 2 64 48\n", "the render page stopped sending after frame 2"},
      {"connect\n" + start(64, 48, 0, false) + "text {\"type\":\"error\",\"error\":\"webgl lost\"}\n",
       "the render page failed: webgl lost"},
  };
  for (const auto& c : cases) {
    PageSite site;
    const auto result = run(site, run_render, site.ticket("render"), c.script);
    EXPECT_EQ(result.end, JobEnd::failed(c.error)) << c.script;
    EXPECT_EQ(result.failures, std::vector<std::string>{c.error});
    EXPECT_EQ(site.posts_to("fail").size(), 1u);
    EXPECT_TRUE(site.puts().empty());
  }
}

TEST_F(VideoJobs, AFailingEncoderIsExplainedByItsLastWords) {
  // An encoder that takes the frames, and at their end says why it failed after a moment.
  const auto dir = harmalux::testing::scratch_dir("video-failing-encoder");
  const auto encoder = dir / "ffmpeg";
  // cat takes in all the frames, so writing them does not fail. The message comes from a
  // background shell 0.3 s after the script itself has exited with 1, so the job has to go on
  // reading the error output past the exit to find it.
  std::ofstream(encoder) << "#!/bin/bash\ncat >/dev/null\n( sleep 0.3; echo ' pipe:0: Invalid data found ' >&2 ) &\nexit 1\n";
  ::chmod(encoder.c_str(), 0755);
  env.set("HARMALUX_FFMPEG", encoder.string());
  PageSite site;
  const auto result = run(site, run_render, site.ticket("render"),
                          "connect\n" + start(64, 48, 0, false) + "frames 3 64 48\ntext {\"type\":\"end\"}\n");
  // The blanks around the encoder's message are trimmed off.
  EXPECT_EQ(result.end, JobEnd::failed("the video encoder failed: pipe:0: Invalid data found"));
  EXPECT_EQ(site.posts_to("fail").size(), 1u);
}

TEST_F(VideoJobs, TheEncoderIsLookedForBeforeTheBrowser) {
  // Both programs are missing at first, so the text shows which is looked for first. With the
  // encoder back in place, the second run gets as far as the browser.
  env.set("HARMALUX_FFMPEG", "/nonexistent/ffmpeg");
  env.set("HARMALUX_CHROME", "/nonexistent/chrome");
  PageSite site;
  HttpReporter reporter(site.ticket("render"), jobs_site::QuickWaits{}.timing());
  EXPECT_EQ(run_render(reporter, site.ticket("render"), QUICK),
            JobEnd::failed("the video encoder could not be set up (HARMALUX_FFMPEG points at nothing: /nonexistent/ffmpeg)"));
  env.set("HARMALUX_FFMPEG", "/usr/bin/ffmpeg");
  EXPECT_EQ(run_render(reporter, site.ticket("render"), QUICK),
            JobEnd::failed("no Chrome or Edge on this computer to draw the video with"));
}

TEST_F(VideoJobs, TheSiteEndingTheJobWhileFramesStreamStopsEverything) {
  PageSite site;
  // Position 3 is the fourth report. With 10 frames announced the reports are 2, 13.5, 22 and
  // 30.5, so the site ends the job at the third frame, with frames still to come.
  site.progress_status = [](std::size_t i) { return i == 3 ? 404 : 204; };
  const auto result = run(site, run_render, site.ticket("render"),
                          "connect\n" + start(64, 48, 10, false) + "frames 10 64 48\ntext {\"type\":\"end\"}\n");
  EXPECT_EQ(result.end, JobEnd::stopped());
  EXPECT_TRUE(site.puts().empty());
  EXPECT_TRUE(site.posts_to("fail").empty());
}

TEST_F(VideoJobs, RunsItsCourseToThePages) {
  PageSite site;
  StandInBrowser browser("course", "connect\n" + start(64, 48, 1, false) + "frames 1 64 48\ntext {\"type\":\"end\"}\n");
  JobBoard board;
  std::vector<JobNotice> notices;
  // Goes through run_course() instead of run(), to test the job together with the board and the
  // notices. The lambda fits the job to the two arguments a course passes and adds the quick
  // timing.
  run_course(
      board, site.ticket("render"), [](JobReporter& reporter, const JobTicket& ticket) { return run_render(reporter, ticket, QUICK); },
      [&](const JobNotice& notice) { notices.push_back(notice); }, jobs_site::QuickWaits{}.timing());
  EXPECT_EQ(notices, (std::vector<JobNotice>{{"j", "done", std::nullopt}}));
  ASSERT_EQ(board.list().size(), 1u);
  // Made of the site's address and the itemPath it answers to a GET, here "/songs/1".
  EXPECT_EQ(board.list()[0].link, site.site.base() + "/songs/1");
}

// ---------------------------------------------------------------------------------------------
// The real browser

// A render page of the tests' own: it draws a few frames in script and streams them back.
constexpr const char* RENDER_PAGE = R"(<!doctype html><meta charset="utf-8"><script>
const socket = new WebSocket(new URLSearchParams(location.search).get("ws"));
socket.binaryType = "arraybuffer";
socket.onopen = () => {
  const width = 64, height = 48, frames = 15;
  socket.send(JSON.stringify({type: "start", width, height, fps: 15, frames}));
  for (let i = 0; i < frames; ++i) {
    const frame = new Uint8Array(width * height * 3 / 2).fill(128);
    for (let p = 0; p < width * height; ++p) frame[p] = (p + i * 8) & 255;
    socket.send(frame);
  }
  socket.send(JSON.stringify({type: "progress", progress: 100}));
  socket.send(JSON.stringify({type: "end"}));
};
</script>)";

// The page sends its frames as 64 x 48 x 3 / 2 = 4608 bytes: a byte of brightness for each pixel,
// then half as many again for colour, all 128 and so grey. The brightness shifts by 8 from frame
// to frame.
TEST_F(VideoJobs, TheRealChromiumPlaysTheRenderPageAndLeavesNothingBehind) {
  // As root Chromium needs --no-sandbox, which the product never adds: a wrapper does.
  const auto dir = harmalux::testing::scratch_dir("video-chromium");
  const auto wrapper = dir / "chromium";
  // exec puts Chromium in the shell's place, so the process the job started is the browser itself
  // and not a shell around it. "$@" hands on the arguments the job chose.
  std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox --headless --disable-gpu --no-first-run "
                            "--disable-background-networking --disable-component-update --disable-sync \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);
  env.set("HARMALUX_CHROME", wrapper.string());

  PageSite site;
  // The usual handler answers a GET with JSON, but a real browser needs the page itself at the
  // ticket's /render address. Progress reports are answered 204 here, without being counted.
  site.site.set_handler([&site](const HttpRequest& r) {
    if (r.target.starts_with("/render")) {
      return HttpReply{200, RENDER_PAGE, {{"Content-Type", "text/html"}}, false, false};
    }
    std::scoped_lock hold(site.mutex);
    return HttpReply{r.method == "PUT" ? 200 : 204, {}, {}, false, false};
  });
  HttpReporter reporter(site.ticket("render"), jobs_site::QuickWaits{}.timing());
  const JobEnd end = run_render(reporter, site.ticket("render"), {std::chrono::seconds(60), 100ms, std::chrono::seconds(30)});
  ASSERT_EQ(end, JobEnd::done()) << end.error;
  const auto puts = site.puts();
  ASSERT_EQ(puts.size(), 1u);
  // One stream only: the page's start says nothing of sound, and the video is made without it.
  EXPECT_EQ(probe(puts[0].body), std::vector<std::string>{"h264,High,64,48,15"});
  // The job was called without run(), so its checks for leftovers are repeated here, this time for
  // the processes of a real browser.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(page_stand_in::unreaped_children(), 0);
}

}  // namespace
