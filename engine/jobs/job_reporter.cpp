/*
 * Takes a finished file through its last two steps, upload and then finish, and turns the answers
 * into a JobEnd. A failure in either is sent through the reporter's fail before the same text is
 * returned.
 */
#include "engine/jobs/job_reporter.h"

#include <fmt/format.h>

namespace native_engine::jobs {

std::string_view state_name(JobEnd::State state) {
  switch (state) {
    case JobEnd::State::done: return "done";
    case JobEnd::State::stopped: return "stopped";
    case JobEnd::State::failed: return "failed";
  }
  // Reached only by a value outside the enumerators; without it the function would run off its
  // end.
  return "failed";
}

JobEnd deliver(JobReporter& reporter, const std::filesystem::path& path, std::string_view content_type) {
  const SiteAnswer sent = reporter.upload(path, content_type);
  if (!sent) return JobEnd::failed(failed(reporter, fmt::format("storage did not take the file ({})", sent.error())));
  // The site has ended the job, so finish is not sent.
  if (*sent) return JobEnd::stopped();
  const SiteAnswer finished = reporter.finish();
  if (!finished) {
    return JobEnd::failed(failed(reporter, fmt::format("the site did not take the file ({})", finished.error())));
  }
  return *finished ? JobEnd::stopped() : JobEnd::done();
}

std::string failed(JobReporter& reporter, std::string message) {
  reporter.fail(message);
  return message;
}

}  // namespace native_engine::jobs
