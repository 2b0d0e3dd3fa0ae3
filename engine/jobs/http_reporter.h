#pragma once
// The engine's side of the site's job API for one job: progress, finish and failure reports to the
// ticket's addresses, uploads of the results to its storage addresses, and the poll for the link
// to the finished result. Used on the job's own thread only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/jobs/http_agent.h"
#include "engine/jobs/job_reporter.h"
#include "engine/jobs/job_ticket.h"
#include "engine/jobs/parted_upload.h"

namespace native_engine::jobs {

// The waits of retries and of the link poll; tests shorten them.
struct ReporterTiming {
  Wait wait = sleep_for;
  std::chrono::milliseconds poll_every{2000};
  std::chrono::milliseconds link_deadline{180000};
};

struct ResultLink {
  std::string link;
  std::optional<std::string> download;
  bool operator==(const ResultLink&) const = default;
};

// The site's settings for every request of a reporter.
HttpSettings site_http_settings();

class HttpReporter final : public JobReporter {
 public:
  explicit HttpReporter(JobTicket ticket, ReporterTiming timing = {});

  // One POST of a compact JSON object; true when the site answers that it has ended the job.
  SiteAnswer post(std::string_view url, std::string_view body);

  SiteAnswer progress(float percent) override;
  SiteAnswer upload(const std::filesystem::path& path, std::string_view content_type) override;
  SiteAnswer upload_separated(std::string_view stem, const std::filesystem::path& path) override;
  SiteAnswer finish_separation(double seconds) override;
  SiteAnswer upload_stem(std::string_view lane_id, const std::filesystem::path& path) override;
  SiteAnswer finish() override;
  void fail(std::string_view message) override;

  // A file to a storage address, whole, or in parts when a grant address is given.
  SiteAnswer store(std::string_view url, const std::optional<std::string>& grant_url, const std::filesystem::path& path,
                std::string_view content_type);

  // After a finished job: polls the job's address on the site until it names the result.
  std::optional<ResultLink> wait_for_link();

  const JobTicket& ticket() const { return ticket_; }

 private:
  JobTicket ticket_;
  ReporterTiming timing_;
  HttpAgent agent_;
  float last_progress_ = 0;
};

}  // namespace native_engine::jobs
