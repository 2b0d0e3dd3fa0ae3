#pragma once
// Stand-in for the job ticket until the jobs folder provides it: the same record, so that
// "runJob" can carry it. Replace this include with the jobs folder's header.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace native_engine::jobs {

// One project lane's upload target.
struct StemUpload {
  std::string lane_id;
  std::string url;
  std::optional<std::string> grant_url;

  bool operator==(const StemUpload&) const = default;
};

// A job as a page hands it over.
struct JobTicket {
  std::string id;
  std::string title;
  std::string summary;
  std::string kind;
  double from = 0;
  double to = 0;
  double tail_seconds = 0;
  std::optional<std::string> render_url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  std::optional<std::string> quality;
  double duration = 0;
  std::vector<StemUpload> stem_uploads;
  std::optional<std::string> source_url;
  std::string model;
  std::vector<std::string> stems;
  std::vector<std::string> stem_upload_urls;
  std::vector<std::string> stem_upload_grant_urls;
  std::string upload_url;
  std::optional<std::string> upload_grant_url;
  std::string progress_url;
  std::string finish_url;
  std::string fail_url;

  bool operator==(const JobTicket&) const = default;
};

}  // namespace native_engine::jobs
