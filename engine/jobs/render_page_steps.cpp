/*
 * Takes a render-page job through its shared course and turns the outcome into one JobEnd. Steps
 * hand a failure back as text instead of reporting it themselves, so it reaches the site from a
 * single place, after the session has gone. Small helpers thin out and scale the page's progress
 * and put received bytes on disk.
 */
#include "engine/jobs/render_page_steps.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/jobs/file_handle.h"
#include "engine/jobs/render_page_browser.h"
#include "engine/jobs/temp_dir.h"

namespace native_engine::jobs {

JobEnd settle(JobReporter& reporter, PageStep step) {
  if (step) return *step;
  return JobEnd::failed(failed(reporter, std::move(step.error())));
}

bool ProgressGate::offer(JobReporter& reporter, float percent) {
  // The negated test also turns away NaN, which would otherwise land in last_ and hold back every
  // later report. After a report of 5, 6.9 is held back and 7 goes out.
  if (!(percent >= last_ + 2)) return false;
  // A report that did not arrive still counts: the next one waits for 2 more.
  last_ = percent;
  return site_ended(reporter.progress(percent));
}

float page_progress(const harmalux::json::Value& message) {
  const harmalux::json::Value* value = message.find("progress");
  const float percent = value && value->is_number() ? static_cast<float>(value->as_double()) : 0.0f;
  // Clamped before scaling, so no page value leaves the range: 50 gives 47.5, 140 gives 90, and
  // fmax turns NaN into 0, which gives 5.
  return 5.0f + 85.0f * std::fmin(std::fmax(percent / 100.0f, 0.0f), 1.0f);
}

std::expected<void, std::string> write_received(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  ::unlink(path.c_str());
  auto file = FileHandle::create_new(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  return file->close();
}

JobEnd run_page_job(JobReporter& reporter, const JobTicket& ticket, const SessionTiming& timing, const PageJob& job) {
  if (site_ended(reporter.progress(2))) return JobEnd::stopped();
  // Declared outside the lambda so that the folder outlives the session, which ends when the
  // lambda returns and before settle runs.
  std::optional<TempDir> folder;
  return settle(reporter, [&]() -> PageStep {
    if (!ticket.render_url) return std::unexpected(std::string("the job has no render page"));
    if (job.prepare) {
      if (auto prepared = job.prepare(); !prepared) return std::unexpected(prepared.error());
    }
    const auto browser = chrome_path();
    if (!browser) return std::unexpected(std::string(job.no_browser));
    auto made = TempDir::make(job.folder);
    if (!made) return std::unexpected(fmt::format("the job's folder could not be made ({})", made.error()));
    folder.emplace(std::move(*made));
    auto opened = PageSession::open(*browser, *ticket.render_url, folder->path(), timing);
    if (!opened) return std::unexpected(opened.error());
    std::optional<PageSession> session(std::move(*opened));
    return job.receive(session, folder->path());
  }());
}

}  // namespace native_engine::jobs
