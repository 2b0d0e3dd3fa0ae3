/*
 * Reads a job ticket from a page's JSON and decides whether the job may start. The field tables
 * tie JSON names to members, and a StemUpload is read by its own overload. After reading, refusal
 * checks the kind and then, through reports_to, that the addresses which hear about the job lie
 * under the page's origin.
 */
#include "engine/jobs/job_ticket.h"

#include <array>

#include <fmt/format.h>

namespace native_engine::jobs {
namespace {

using harmalux::json::field;
using harmalux::json::Presence;

// Byte for byte: the address must continue the origin with a path, so "https://site.evil" and
// "https://site@evil" do not pass for "https://site".
bool lies_under(std::string_view url, std::string_view origin) {
  return url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/';
}

// An absent or empty grant passes, because store takes both to mean a whole upload without a
// grant.
bool grant_lies_under(const std::optional<std::string>& grant, std::string_view origin) {
  return !grant || grant->empty() || lies_under(*grant, origin);
}

}  // namespace

harmalux::json::Outcome read_into(const harmalux::json::Value& value, StemUpload& upload) {
  static constexpr std::array FIELDS{
      field<&StemUpload::lane_id>("laneId"),
      field<&StemUpload::url>("url"),
      field<&StemUpload::grant_url>("grantUrl", Presence::defaulted),
  };
  return harmalux::json::read_record(value, upload, "struct StemUpload", FIELDS);
}

harmalux::json::Outcome read_into(const harmalux::json::Value& value, JobTicket& ticket) {
  // Six fields go without this mark: the id, the kind, the upload address and the three report
  // addresses.
  constexpr auto D = Presence::defaulted;
  static constexpr std::array FIELDS{
      field<&JobTicket::id>("id"),
      field<&JobTicket::title>("title", D),
      field<&JobTicket::summary>("summary", D),
      field<&JobTicket::kind>("kind"),
      field<&JobTicket::from>("from", D),
      field<&JobTicket::to>("to", D),
      field<&JobTicket::tail_seconds>("tailSeconds", D),
      field<&JobTicket::render_url>("renderUrl", D),
      field<&JobTicket::width>("width", D),
      field<&JobTicket::height>("height", D),
      field<&JobTicket::fps>("fps", D),
      field<&JobTicket::quality>("quality", D),
      field<&JobTicket::duration>("duration", D),
      field<&JobTicket::stem_uploads>("stemUploads", D),
      field<&JobTicket::source_url>("sourceUrl", D),
      field<&JobTicket::model>("model", D),
      field<&JobTicket::stems>("stems", D),
      field<&JobTicket::stem_upload_urls>("stemUploadUrls", D),
      field<&JobTicket::stem_upload_grant_urls>("stemUploadGrantUrls", D),
      field<&JobTicket::upload_url>("uploadUrl"),
      field<&JobTicket::upload_grant_url>("uploadGrantUrl", D),
      field<&JobTicket::progress_url>("progressUrl"),
      field<&JobTicket::finish_url>("finishUrl"),
      field<&JobTicket::fail_url>("failUrl"),
  };
  return harmalux::json::read_record(value, ticket, "struct JobTicket", FIELDS);
}

bool JobTicket::reports_to(std::string_view origin) const {
  // Every string starts with an empty origin, so without this line an address such as "/x" would
  // pass.
  if (origin.empty()) return false;
  if (!lies_under(progress_url, origin) || !lies_under(finish_url, origin) || !lies_under(fail_url, origin)) {
    return false;
  }
  if (render_url && !lies_under(*render_url, origin)) return false;
  // Grant addresses must lie under the origin, but the storage addresses themselves are not
  // compared with it and may be on another host.
  if (!grant_lies_under(upload_grant_url, origin)) return false;
  for (const StemUpload& upload : stem_uploads) {
    if (!grant_lies_under(upload.grant_url, origin)) return false;
  }
  for (const std::string& grant : stem_upload_grant_urls) {
    // These are plain strings in which an empty one stands for no grant, keeping the list in step
    // with the stems.
    if (!grant.empty() && !lies_under(grant, origin)) return false;
  }
  return true;
}

bool is_runnable_kind(std::string_view kind) {
  return kind == "mix" || kind == "stems" || kind == "render" || kind == "separate";
}

// The kind is tested first, so a ticket with both an unknown kind and a foreign address is refused
// for its kind.
std::optional<std::string> refusal(const JobTicket& ticket, std::string_view page_origin) {
  if (!is_runnable_kind(ticket.kind)) {
    return fmt::format("This Harmalux app cannot do \"{}\" jobs yet.", ticket.kind);
  }
  if (!ticket.reports_to(page_origin)) return "The job reports to another site than the page.";
  return std::nullopt;
}

}  // namespace native_engine::jobs
