// The video job of a 10-second 320×240 video at 30 frames a second, from the render page's first
// frame (once it is in the encoder) to the finish report at a local stand-in site (the frames come from the tests' stand-in
// browser over the job's WebSocket), beside the encoder program encoding the same frames from
// memory alone, from its first frame to its exit. "job_ratio" is the job's time over the encoder's
// (target at most 1.15), from the fastest of eight runs of each.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/jobs/http_reporter.h"
#include "engine/jobs/render_page_jobs.h"
#include "engine/jobs/video_encoder.h"
#include "http_stand_in.h"
#include "page_frames.h"

namespace {

using harmalux::testing::HttpReply;
using harmalux::testing::HttpRequest;
using harmalux::testing::HttpStandIn;
using namespace native_engine::jobs;
using Clock = std::chrono::steady_clock;

constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;
constexpr int FRAMES = 300;
const StartHeader HEADER{WIDTH, HEIGHT, 30, FRAMES, false};
const char* const FFMPEG = "/usr/bin/ffmpeg";

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void keep_fastest(double& fastest, double seconds) { fastest = fastest > 0 ? std::min(fastest, seconds) : seconds; }

// One run of the encoder alone: from its first frame written (as the job's clock starts once its
// first frame is in the encoder) to its exit.
std::optional<double> encoder_alone(const std::vector<std::vector<std::uint8_t>>& frames,
                                    const std::filesystem::path& output) {
  auto encoder = Encoder::start(FFMPEG, HEADER, std::nullopt, "high", output);
  if (!encoder) return std::nullopt;
  std::optional<Clock::time_point> start;
  for (const auto& frame : frames) {
    if (!encoder->write(frame)) return std::nullopt;
    if (!start) start = Clock::now();
  }
  const auto status = encoder->finish();
  const double seconds = seconds_between(*start, Clock::now());
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return seconds;
}

// The site's reporter, with the moments of the first frame's progress and of the finish report.
struct Timed final : JobReporter {
  HttpReporter& site;
  std::optional<Clock::time_point> first_frame;
  std::optional<Clock::time_point> finished;
  std::optional<Clock::time_point> encoded;  // the encoder has exited

  explicit Timed(HttpReporter& inner) : site(inner) {}
  double reporting = 0;  // seconds spent in progress reports after the first frame

  SiteAnswer progress(float percent) override {
    const auto start = Clock::now();
    if (percent > 2 && !first_frame) first_frame = start;
    if (percent == 92) encoded = start;
    const SiteAnswer answer = site.progress(percent);
    if (first_frame) reporting += seconds_between(start, Clock::now());
    return answer;
  }
  SiteAnswer upload(const std::filesystem::path& path, std::string_view type) override { return site.upload(path, type); }
  SiteAnswer upload_separated(std::string_view stem, const std::filesystem::path& path) override {
    return site.upload_separated(stem, path);
  }
  SiteAnswer finish_separation(double seconds) override { return site.finish_separation(seconds); }
  SiteAnswer upload_stem(std::string_view lane, const std::filesystem::path& path) override {
    return site.upload_stem(lane, path);
  }
  SiteAnswer finish() override {
    const SiteAnswer answer = site.finish();
    finished = Clock::now();
    return answer;
  }
  void fail(std::string_view message) override { site.fail(message); }
};

// The job and the encoder alone take turns, so that the machine's other work weighs on both alike.
void BM_VideoJobBesideEncoder(benchmark::State& state) {
  HttpStandIn site([](const HttpRequest& r) { return HttpReply{r.method == "PUT" ? 200 : 204, {}, {}, false, false}; });
  const auto script = std::filesystem::temp_directory_path() / "harmalux-bench-page.txt";
  std::ofstream(script) << "connect\ntext {\"type\":\"start\",\"width\":320,\"height\":240,\"fps\":30,\"frames\":300}\n"
                           "frames 300 320 240\ntext {\"type\":\"end\"}\n";
  ::setenv("HARMALUX_CHROME", BENCH_PAGE_STAND_IN, 1);
  ::setenv("HARMALUX_STAND_IN_PAGE", script.c_str(), 1);
  ::setenv("HARMALUX_FFMPEG", FFMPEG, 1);
  JobTicket ticket;
  ticket.id = "bench";
  ticket.kind = "render";
  ticket.render_url = site.base() + "/render";
  ticket.upload_url = site.base() + "/storage/v.mp4";
  ticket.progress_url = site.base() + "/~/jobs/bench/progress";
  ticket.finish_url = site.base() + "/~/jobs/bench/finish";
  ticket.fail_url = site.base() + "/~/jobs/bench/fail";
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < FRAMES; ++i) frames.push_back(page_stand_in::frame(WIDTH, HEIGHT, i));
  const auto output = std::filesystem::temp_directory_path() / "harmalux-bench-alone.mp4";

  double job_seconds = 0;
  double encoder_seconds = 0;
  double reporting_seconds = 0;
  double delivery_seconds = 0;
  for (auto _ : state) {
    const auto alone = encoder_alone(frames, output);
    if (!alone) return state.SkipWithError("the encoder failed");
    keep_fastest(encoder_seconds, *alone);
    HttpReporter reporter(ticket);
    Timed timed(reporter);
    const JobEnd end = run_render(timed, ticket);
    if (end != JobEnd::done() || !timed.first_frame || !timed.finished) return state.SkipWithError("the job failed");
    keep_fastest(job_seconds, seconds_between(*timed.first_frame, *timed.finished));
    keep_fastest(reporting_seconds, timed.reporting);
    if (timed.encoded) keep_fastest(delivery_seconds, seconds_between(*timed.encoded, *timed.finished));
  }
  std::filesystem::remove(script);
  std::filesystem::remove(output);
  state.counters["job_seconds"] = job_seconds;
  state.counters["encoder_seconds"] = encoder_seconds;
  state.counters["reporting_seconds"] = reporting_seconds;
  state.counters["delivery_seconds"] = delivery_seconds;
  state.counters["job_ratio"] = job_seconds / encoder_seconds;
}

BENCHMARK(BM_VideoJobBesideEncoder)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
