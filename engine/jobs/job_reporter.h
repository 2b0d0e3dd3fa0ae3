#pragma once
// How a job ends, and the interface through which every job runner reports its course, hands over
// its results and ends.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace native_engine::jobs {

struct JobEnd {
  enum class State { done, stopped, failed };
  State state = State::done;
  std::string error;  // the failure text, for failed only

  static JobEnd done() { return {State::done, {}}; }
  // The site answered that it has ended the job: nothing more is reported.
  static JobEnd stopped() { return {State::stopped, {}}; }
  // The text has already gone to the site through the reporter's fail.
  static JobEnd failed(std::string text) { return {State::failed, std::move(text)}; }

  bool operator==(const JobEnd&) const = default;
};

// "done", "stopped" or "failed".
std::string_view state_name(JobEnd::State state);

// True when the site answered that it has ended the job; a failure text when the report did not
// arrive. An upload answers the same way: the site may end the job between the parts of a file.
using SiteAnswer = std::expected<bool, std::string>;
using Outcome = std::expected<void, std::string>;

class JobReporter {
 public:
  virtual ~JobReporter() = default;

  // A failure text means only that this report did not arrive; runners go on.
  virtual SiteAnswer progress(float percent) = 0;
  // The job's single result.
  virtual SiteAnswer upload(const std::filesystem::path& path, std::string_view content_type) = 0;
  // One stem of a separation.
  virtual SiteAnswer upload_separated(std::string_view stem, const std::filesystem::path& path) = 0;
  virtual SiteAnswer finish_separation(double seconds) = 0;
  // One lane's stem of a stems job.
  virtual SiteAnswer upload_stem(std::string_view lane_id, const std::filesystem::path& path) = 0;
  virtual void note(std::string_view /*text*/) {}
  virtual SiteAnswer finish() = 0;
  // Never fails its caller: a report that does not arrive is only logged.
  virtual void fail(std::string_view message) = 0;
};

// Uploads the finished file and reports the finish; every failure is sent through fail first. The
// site ending the job on the way stops it with nothing more reported.
JobEnd deliver(JobReporter& reporter, const std::filesystem::path& path, std::string_view content_type);

// Sends the failure to the site and gives the text back for the runner's JobEnd.
std::string failed(JobReporter& reporter, std::string message);

}  // namespace native_engine::jobs
