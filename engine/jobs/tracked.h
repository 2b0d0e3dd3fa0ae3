#pragma once
// The reporter a job runner gets: it passes everything to the job's site reporter and mirrors
// progress, notes and the start of an upload on the job board.

#include <string>

#include "engine/jobs/job_board.h"
#include "engine/jobs/job_reporter.h"

namespace native_engine::jobs {

class Tracked final : public JobReporter {
 public:
  // All three are borrowed for the length of one job.
  Tracked(JobReporter& inner, JobBoard& board, const std::string& id) : inner_(inner), board_(board), id_(id) {}

  SiteAnswer progress(float percent) override;
  SiteAnswer upload(const std::filesystem::path& path, std::string_view content_type) override;
  SiteAnswer upload_separated(std::string_view stem, const std::filesystem::path& path) override;
  SiteAnswer finish_separation(double seconds) override;
  SiteAnswer upload_stem(std::string_view lane_id, const std::filesystem::path& path) override;
  void note(std::string_view text) override;  // the board only: the site is not told
  SiteAnswer finish() override;
  void fail(std::string_view message) override;

 private:
  JobReporter& inner_;
  JobBoard& board_;
  const std::string& id_;
};

}  // namespace native_engine::jobs
