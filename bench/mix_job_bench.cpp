// The offline mix job of the reference project, from the page's "runJob" text to the finish report
// and the link at a local stand-in site, beside the offline render of the same range alone. The
// job's own cost is "job_overhead" (target at most 0.10 of the render), from the fastest run of each,
// so that other work on the machine weighs less.
#include <algorithm>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json_reader.h"
#include "engine/jobs/job_course.h"
#include "engine/jobs/mix_job.h"
#include "engine/render/offline_render.h"
#include "http_stand_in.h"
#include "reference_project.h"

namespace {

using harmalux::testing::HttpReply;
using harmalux::testing::HttpRequest;
using harmalux::testing::HttpStandIn;
using namespace native_engine::jobs;

constexpr std::uint32_t RATE = 48000;
const native_engine::render::MixRange RANGE{0, reference::PROJECT_SECONDS, 2};

double render_seconds = 0;  // the fastest render alone

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReferenceRenderAlone(benchmark::State& state) {
  native_engine::media::MediaLibrary media;
  reference::add_clips(media);
  const auto project = reference::project();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto wav = native_engine::render::render_mix(project, media, {}, RATE, RANGE, [](float) { return true; });
    benchmark::DoNotOptimize(wav);
    const double seconds = seconds_since(start);
    render_seconds = render_seconds > 0 ? std::min(render_seconds, seconds) : seconds;
  }
}

void BM_ReferenceMixJob(benchmark::State& state) {
  HttpStandIn site([](const HttpRequest& r) {
    if (r.method == "GET") return HttpReply{200, R"({"itemPath":"/songs/1"})", {}, false, false};
    return HttpReply{r.method == "PUT" ? 200 : 204, {}, {}, false, false};
  });
  const std::string b = site.base();
  const std::string message = R"({"id":"bench","kind":"mix","from":0,"to":32,"tailSeconds":2,"uploadUrl":")" + b +
                              R"(/storage/m.wav","progressUrl":")" + b + R"(/~/jobs/bench/progress","finishUrl":")" +
                              b + R"(/~/jobs/bench/finish","failUrl":")" + b + R"(/~/jobs/bench/fail"})";
  native_engine::media::MediaLibrary media;
  reference::add_clips(media);
  const auto project = reference::project();
  JobBoard board;
  double job_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto document = harmalux::json::parse(message);
    auto ticket = harmalux::json::read_as<JobTicket>(*document);
    if (!ticket || refusal(*ticket, b)) state.SkipWithError("the ticket was refused");
    std::string state_seen;
    run_course(
        board, std::move(*ticket),
        [&](JobReporter& reporter, const JobTicket& t) {
          return run_mix(reporter, {project, {}, RATE, media, mix_range(t)});
        },
        [&](const JobNotice& notice) { state_seen = notice.state; });
    const double seconds = seconds_since(start);
    job_seconds = job_seconds > 0 ? std::min(job_seconds, seconds) : seconds;
    if (state_seen != "done") state.SkipWithError("the job did not end done");
  }
  state.counters["job_seconds"] = job_seconds;
  state.counters["render_seconds"] = render_seconds;
  if (render_seconds > 0) state.counters["job_overhead"] = job_seconds / render_seconds - 1.0;
}

BENCHMARK(BM_ReferenceRenderAlone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReferenceMixJob)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
