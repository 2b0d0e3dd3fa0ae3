// The separation job end to end with the real worker, the real ONNX Runtime and a generated test
// model: the audio fetched from a TLS stand-in, separated, and the stems received by the stand-in
// storage with the finish report; and downloaded input the worker must not read as audio.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "engine/jobs/job_board.h"
#include "engine/jobs/job_course.h"
#include "engine/jobs/separate_job.h"
#include "separate_fixture.h"
#include "tests/worker/worker_fixtures.h"
#include "worker/audio.h"

namespace {

using namespace native_engine::jobs;
using namespace separate_testing;
using namespace std::chrono_literals;

class SeparateWithTheWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    ignore_broken_pipes();
    dir = test_dir("files");
    host.trust(env, dir);
    env.set("HARMALUX_ML_BIN", (harmalux::testing::binary_dir() / "worker" / "harmalux-ml").string());
    env.set("HARMALUX_ML_MODELS", harmalux_ml::testing::models_dir("gain").string());
    env.set("HARMALUX_ML_RUNTIME", harmalux::testing::onnxruntime_library().string());
    host.other = [](const HttpRequest&) { return HttpReply{200, "{}", {}, false, false}; };
    ticket = jobs_site::ticket_for(host.server.base(), "sep");
    ticket.kind = "separate";
    ticket.model = "htdemucs";
    ticket.stems = {"vocals", "drums"};
    for (const auto& stem : ticket.stems) {
      ticket.stem_upload_urls.push_back(host.server.base() + "/storage/" + stem + ".flac?signature=SECRET");
    }
  }

  void TearDown() override {
    EXPECT_FALSE(child_left_behind());
    EXPECT_EQ(temporary_leftovers(), std::vector<std::string>{});
  }

  // The job's course as the engine runs it, with its notices to pages.
  std::vector<JobNotice> run() {
    std::vector<JobNotice> notices;
    run_course(board, ticket,
               [](JobReporter& reporter, const JobTicket& job) {
                 return run_separate(reporter, job, [] { return false; });
               },
               [&](const JobNotice& notice) { notices.push_back(notice); });
    return notices;
  }

  std::filesystem::path dir;
  harmalux::testing::ScopedEnv env;
  SourceHost host;
  JobTicket ticket;
  JobBoard board;
};

TEST_F(SeparateWithTheWorker, StemsReachStorage) {
  // Two seconds of tones at 44.1 kHz, as 32-bit float WAV, so the stems are the input scaled.
  const auto input = harmalux_ml::testing::tones(2, 88200, 44100.0);
  ASSERT_TRUE(harmalux_ml::testing::make_audio(dir / "song.wav", input, 44100, {"-c:a", "pcm_f32le"}));
  host.audio["/audio/song.wav?token=1"] = harmalux_ml::testing::read_text(dir / "song.wav");
  ticket.source_url = host.server.base() + "/audio/song.wav?token=1";

  EXPECT_EQ(run(), (std::vector<JobNotice>{{"sep", "done", std::nullopt}}));
  const auto entries = board.list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, "done");
  EXPECT_EQ(entries[0].summary, "Uploading drums");

  // The stems, in the ticket's order, as FLAC: each the input times the test model's gain.
  const auto puts = host.server.requests();
  std::vector<std::string> stored;
  for (const auto& r : puts) {
    if (r.method == "PUT") stored.push_back(r.target);
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"/storage/vocals.flac?signature=SECRET",
                                              "/storage/drums.flac?signature=SECRET"}));
  for (const auto& [stem, index] : {std::pair{std::string("vocals"), 3}, std::pair{std::string("drums"), 0}}) {
    const auto put = jobs_site::requests_to(host.server, "PUT", "/storage/" + stem + ".flac");
    ASSERT_EQ(put.size(), 1u) << stem;
    EXPECT_EQ(put[0].headers.at("content-type"), "audio/flac");
    const auto file = dir / (stem + ".flac");
    harmalux::testing::write_bytes(file, std::vector<std::uint8_t>(put[0].body.begin(), put[0].body.end()));
    const auto samples = harmalux_ml::testing::decode_with_flac(file);
    ASSERT_EQ(samples.size(), input[0].size() * 2) << stem;
    int worst = 0;
    for (std::size_t i = 0; i < input[0].size(); ++i) {
      for (std::size_t c = 0; c < 2; ++c) {
        const float gain = static_cast<float>(index + 1) / 8.0f * (c == 0 ? 1.0f : -0.5f);
        worst = std::max(worst, std::abs(samples[2 * i + c] - harmalux_ml::audio::flac_sample(input[c][i] * gain)));
      }
    }
    EXPECT_LE(worst, 20) << stem;
  }

  // Progress climbed through the worker's phases, and the finish report gives the length.
  const auto reports = jobs_site::requests_to(host.server, "POST", "/~/jobs/sep/progress");
  std::vector<std::string> progress;
  for (const auto& r : reports) progress.push_back(r.body);
  EXPECT_EQ(progress.front(), R"({"progress":1.0})");
  EXPECT_NE(std::ranges::find(progress, R"({"progress":10.0})"), progress.end());
  EXPECT_NE(std::ranges::find(progress, R"({"progress":90.0})"), progress.end());
  EXPECT_EQ(progress.back(), R"({"progress":94.5})");
  const auto finish = jobs_site::requests_to(host.server, "POST", "/~/jobs/sep/finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].body, R"({"durationSeconds":2.0})");
  EXPECT_TRUE(jobs_site::requests_to(host.server, "POST", "/~/jobs/sep/fail").empty());
}

// Downloaded files that only point at other files (a playlist, a concatenation list) are not
// audio: the worker refuses them instead of following what they name.
TEST_F(SeparateWithTheWorker, DownloadedInputIsReadOnlyAsAudio) {
  const auto input = harmalux_ml::testing::tones(2, 4410, 44100.0);
  ASSERT_TRUE(harmalux_ml::testing::make_audio(dir / "local.wav", input, 44100, {"-c:a", "pcm_f32le"}));
  const std::string local = (dir / "local.wav").string();
  const struct {
    std::string path;
    std::string body;
    std::string error;
  } cases[] = {
      {"/audio/list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile://" + local + "\n#EXT-X-ENDLIST\n",
       "not an audio file this app reads: hls files are not read"},
      {"/audio/list.ffconcat", "ffconcat version 1.0\nfile '" + local + "'\n",
       "not an audio file this app reads: concat files are not read"},
  };
  for (const auto& c : cases) {
    host.server.clear();
    host.audio[c.path] = c.body;
    ticket.source_url = host.server.base() + c.path;
    EXPECT_EQ(run(), (std::vector<JobNotice>{{"sep", "failed", c.error}})) << c.path;
    const auto failure = jobs_site::requests_to(host.server, "POST", "/~/jobs/sep/fail");
    ASSERT_EQ(failure.size(), 1u) << c.path;
    EXPECT_EQ(failure[0].body, R"({"error":")" + c.error + "\"}");
    EXPECT_TRUE(jobs_site::requests_to(host.server, "PUT", "/storage/vocals.flac").empty());
  }
}

}  // namespace
