#pragma once
// The order a page gives for a long piece of work: what to do, where the results go, and the site
// addresses that hear how it goes. Read strictly from the page's message; read-only afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace native_engine::jobs {

// Where one project lane's stem goes.
struct StemUpload {
  std::string lane_id;
  std::string url;
  std::optional<std::string> grant_url;
};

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

  // Whether every site address of the ticket lies under the page's origin, so that a page can
  // only have a job report to its own site.
  bool reports_to(std::string_view origin) const;
};

harmalux::json::Outcome read_into(const harmalux::json::Value& value, StemUpload& upload);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, JobTicket& ticket);

// The kinds of work a page may ask for; others are refused before a job starts.
bool is_runnable_kind(std::string_view kind);

// The text a page's "runJob" is refused with, or none when the job may start.
std::optional<std::string> refusal(const JobTicket& ticket, std::string_view page_origin);

}  // namespace native_engine::jobs
