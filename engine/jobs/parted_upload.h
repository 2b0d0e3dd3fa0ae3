#pragma once
// A result sent to storage in parts: the site signs one address per part through a grant address,
// the parts go up one after the other with retries for passing failures, and the upload is then
// completed, or abandoned on any failure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "engine/jobs/http_agent.h"
#include "engine/jobs/job_reporter.h"

namespace native_engine::jobs {

struct StartedUpload {
  std::string upload_id;
  std::uint64_t part_size = 0;
  std::vector<std::string> part_urls;
};
harmalux::json::Outcome read_into(const harmalux::json::Value& value, StartedUpload& started);

struct PartOutcome {
  enum class Kind { done, retry, give_up };
  Kind kind = Kind::done;
  std::string error;
};

class PartedUpload {
 public:
  virtual ~PartedUpload() = default;
  virtual std::expected<StartedUpload, std::string> start(std::uint64_t size, std::string_view content_type) = 0;
  virtual PartOutcome put_part(std::string_view url, std::span<const std::uint8_t> bytes) = 0;
  virtual Outcome complete(std::string_view upload_id, std::uint64_t part_count) = 0;
  // Failures are only logged.
  virtual void abort(std::string_view upload_id) = 0;
};

// The parted upload through the site's grant address ("{grant}/start", "/complete", "/abort").
class GrantedUpload final : public PartedUpload {
 public:
  GrantedUpload(HttpAgent& agent, std::string_view grant_url) : agent_(agent), grant_url_(grant_url) {}

  std::expected<StartedUpload, std::string> start(std::uint64_t size, std::string_view content_type) override;
  PartOutcome put_part(std::string_view url, std::span<const std::uint8_t> bytes) override;
  Outcome complete(std::string_view upload_id, std::uint64_t part_count) override;
  void abort(std::string_view upload_id) override;

  // The answer's body (empty when it is thrown away), or why there is none.
  std::expected<std::string, std::string> post(std::string_view step, std::string_view body, Body use);

 private:
  HttpAgent& agent_;
  std::string_view grant_url_;
};

using Wait = std::function<void(std::chrono::milliseconds)>;
// Given the parts put so far and their number; false (the site has ended the job) ends the upload.
using PartProgress = std::function<bool(std::uint64_t done, std::uint64_t count)>;

// Sleeps the calling thread: the product's waiting function.
void sleep_for(std::chrono::milliseconds duration);

// True when the progress answered that the site has ended the job: the upload is then abandoned.
SiteAnswer upload_in_parts(PartedUpload& upload, const std::filesystem::path& path, std::string_view content_type,
                           const Wait& wait, const PartProgress& progress);

}  // namespace native_engine::jobs
