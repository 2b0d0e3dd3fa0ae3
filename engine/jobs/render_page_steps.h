#pragma once
// Steps the render-page jobs share: how a failure is reported once everything the job started has
// ended, the page's progress, and writing a received file into the job's folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.h"
#include "engine/jobs/job_reporter.h"
#include "engine/jobs/job_ticket.h"
#include "engine/jobs/render_page_session.h"

namespace native_engine::jobs {

// A job's course up to its end: how it ended, or a failure not yet reported.
using PageStep = std::expected<JobEnd, std::string>;

// Reports a failure (the browser and encoder have ended by now) and gives the job's end.
JobEnd settle(JobReporter& reporter, PageStep step);

// Whether the site answered that it has ended the job; a report that did not arrive is ignored.
inline bool site_ended(const SiteAnswer& answer) { return answer && *answer; }

// Reports progress only when it has grown by 2 or more since the last report.
class ProgressGate {
 public:
  // True when the site answered that it has ended the job.
  bool offer(JobReporter& reporter, float percent);

 private:
  float last_ = 0;
};

// A "progress" message's percent mapped onto the job's share, 5 to 90.
float page_progress(const harmalux::json::Value& message);

// The bytes as the file's whole content, replacing one of the same name; the system's text on failure.
std::expected<void, std::string> write_received(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// What sets one kind of render-page job apart.
struct PageJob {
  std::string_view folder;      // the name of the job's folder
  std::string_view no_browser;  // the failure when there is no browser
  // Runs before the browser is looked for; its text fails the job.
  std::function<std::expected<void, std::string>()> prepare;
  // Receives the page's messages through the open session, which it may close early.
  std::function<PageStep(std::optional<PageSession>& session, const std::filesystem::path& folder)> receive;
};

// The course every render-page job takes: progress 2, the render URL, the browser, the job's
// folder and the session; then the job's own part. A failure is reported once the browser (and
// anything else the job started) has ended; the folder goes last.
JobEnd run_page_job(JobReporter& reporter, const JobTicket& ticket, const SessionTiming& timing, const PageJob& job);

}  // namespace native_engine::jobs
