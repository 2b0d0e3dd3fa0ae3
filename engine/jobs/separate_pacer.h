#pragma once
// Paces a separation's progress reports: board texts go through every time, percentages only when
// they rise by a whole point or when the site has heard nothing for a while.

#include <chrono>
#include <optional>
#include <string_view>

#include "engine/jobs/job_reporter.h"

namespace native_engine::jobs {

class Pacer {
 public:
  // The reporter is borrowed for the job; `last` was just reported.
  Pacer(JobReporter& reporter, float last, std::chrono::milliseconds keep_alive = std::chrono::seconds(30));

  void report(std::optional<std::string_view> text, float percent);

  float last() const { return last_; }
  // Set once the site answered a report by ending the job; never cleared.
  bool site_ended() const { return site_ended_; }

 private:
  JobReporter& reporter_;
  float last_;
  std::chrono::steady_clock::time_point last_time_;
  std::chrono::milliseconds keep_alive_;
  bool site_ended_ = false;
};

}  // namespace native_engine::jobs
