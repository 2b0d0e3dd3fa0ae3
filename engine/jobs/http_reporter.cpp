/*
 * Turns a job's reports into small JSON POSTs and its files into uploads, then polls the site for
 * the link to the result. Every report goes through post, which reduces the HTTP status to three
 * outcomes: go on, the site has ended the job, or a failure text. The upload methods pick
 * addresses from the ticket and meet in store, which sends a file whole or in granted parts. The
 * last progress value is remembered so that a parted upload can repeat it between parts. All
 * requests share one agent, so calls must not overlap.
 */
#include "engine/jobs/http_reporter.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"

namespace native_engine::jobs {
namespace {

// The callback must write exactly one value, which becomes the key's: a percent of 12.5 under
// "progress" gives {"progress":12.5}.
std::string one_key(std::string_view key, auto write) {
  harmalux::json::Writer body;
  body.begin_object().key(key);
  write(body);
  body.end_object();
  return body.take();
}

// "http://localhost" must end there or go on with a port, path, query or fragment: a host such as
// "localhost.evil.example" or user information "localhost@evil.example" is not local.
bool is_download_link(std::string_view url) {
  if (url.starts_with("https://")) return true;
  constexpr std::string_view local = "http://localhost";
  if (!url.starts_with(local)) return false;
  const std::string_view rest = url.substr(local.size());
  // Emptiness is tested first because front() on an empty view is undefined.
  return rest.empty() || std::string_view(":/?#").find(rest.front()) != std::string_view::npos;
}

// The site's answer: settled once it names the result, with its link (none ends the poll too).
struct LinkAnswer {
  bool settled = false;
  std::optional<ResultLink> link;
};

// A body that does not parse, is no object or has no string under "itemPath" counts as unsettled,
// which keeps wait_for_link polling.
LinkAnswer read_link(const std::string& body, std::string_view origin) {
  const auto document = harmalux::json::parse(body);
  if (!document || document->kind() != harmalux::json::Kind::Object) return {};
  const auto* item = document->find("itemPath");
  if (!item || item->kind() != harmalux::json::Kind::String) return {};
  const std::string_view path = item->as_string();
  if (path.empty() || path.front() != '/') return {true, std::nullopt};
  std::optional<std::string> download;
  if (const auto* d = document->find("downloadUrl"); d && d->kind() == harmalux::json::Kind::String) {
    // A download address that does not pass is dropped alone; the result's link is still returned.
    if (is_download_link(d->as_string())) download = std::string(d->as_string());
  }
  return {true, ResultLink{fmt::format("{}{}", origin, path), std::move(download)}};
}

}  // namespace

HttpSettings site_http_settings() {
  return {std::chrono::seconds(1800), std::chrono::seconds(10), "Harmalux/0.1.0", false, false};
}

HttpReporter::HttpReporter(JobTicket ticket, ReporterTiming timing)
    : ticket_(std::move(ticket)), timing_(std::move(timing)), agent_(site_http_settings()) {}

// A 204 gives false (go on), 404 or 409 gives true (the job is over), and a 500 gives the text
// "HTTP 500". Redirects are not followed, so a 302 is a failure as well.
SiteAnswer HttpReporter::post(std::string_view url, std::string_view body) {
  // A report's answer is never read: its body goes as it arrives.
  const auto answer = agent_.post_json(url, body, Body::discard);
  if (!answer) return std::unexpected(answer.error());
  if (is_success(answer->status)) return false;
  if (answer->status == 404 || answer->status == 409) return true;
  return std::unexpected(fmt::format("HTTP {}", answer->status));
}

SiteAnswer HttpReporter::progress(float percent) {
  // Stored before the post, so the value is there for store even when this report does not arrive.
  last_progress_ = percent;
  return post(ticket_.progress_url, one_key("progress", [&](auto& w) { w.f32(percent); }));
}

SiteAnswer HttpReporter::finish_separation(double seconds) {
  return post(ticket_.finish_url, one_key("durationSeconds", [&](auto& w) { w.f64(seconds); }));
}

SiteAnswer HttpReporter::finish() { return post(ticket_.finish_url, "{}"); }

void HttpReporter::fail(std::string_view message) {
  const auto answer = post(ticket_.fail_url, one_key("error", [&](auto& w) { w.string(message); }));
  // The failure ends here in the log. An answer that the site had already ended the job is
  // ignored, as nothing is left to stop.
  if (!answer) harmalux::log::failure("jobs", "could not report the failure of {}: {}", ticket_.id, answer.error());
}

SiteAnswer HttpReporter::upload(const std::filesystem::path& path, std::string_view content_type) {
  return store(ticket_.upload_url, ticket_.upload_grant_url, path, content_type);
}

SiteAnswer HttpReporter::upload_stem(std::string_view lane_id, const std::filesystem::path& path) {
  const auto& uploads = ticket_.stem_uploads;
  const auto found = std::ranges::find(uploads, lane_id, &StemUpload::lane_id);
  if (found == uploads.end()) return std::unexpected(fmt::format("no upload for lane {}", lane_id));
  return store(found->url, found->grant_url, path, "audio/wav");
}

SiteAnswer HttpReporter::upload_separated(std::string_view stem, const std::filesystem::path& path) {
  const auto found = std::ranges::find(ticket_.stems, stem);
  // The stems and their addresses are parallel lists matched by position. With two stems and one
  // address, the second stem has index 1 and is refused. The test for end() is still needed, since
  // a longer address list would otherwise give an unknown stem someone else's address.
  const auto at = static_cast<std::size_t>(found - ticket_.stems.begin());
  if (found == ticket_.stems.end() || at >= ticket_.stem_upload_urls.size()) {
    return std::unexpected(fmt::format("no upload for the {} stem", stem));
  }
  // The grant list may be shorter than the address list; a stem past its end is sent whole.
  std::optional<std::string> grant;
  if (at < ticket_.stem_upload_grant_urls.size()) grant = ticket_.stem_upload_grant_urls[at];
  return store(ticket_.stem_upload_urls[at], grant, path, "audio/flac");
}

SiteAnswer HttpReporter::store(std::string_view url, const std::optional<std::string>& grant_url,
                            const std::filesystem::path& path, std::string_view content_type) {
  if (grant_url && !grant_url->empty()) {
    GrantedUpload upload(agent_, *grant_url);
    const float last = last_progress_;
    // Each part is a sign of life; the site's answer to it may end the job.
    auto progress = [&](std::uint64_t, std::uint64_t) {
      const SiteAnswer answer = this->progress(last);
      // Only an answer that arrived and says the job is over stops the upload. A report that
      // failed holds no value, so the parts go on.
      return !(answer && *answer);
    };
    return upload_in_parts(upload, path, content_type, timing_.wait, progress);
  }
  if (!is_safe_storage_address(url)) return std::unexpected(std::string(UNSAFE_STORAGE));
  auto file = FileHandle::open_read(path);
  if (!file) return std::unexpected(file.error());
  const auto size = file->size();
  if (!size) return std::unexpected(size.error());
  const auto answer = agent_.put_file(url, *file, *size, content_type);
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) return std::unexpected(fmt::format("HTTP {}", answer->status));
  // Only the site can end a job, never the storage, so a whole upload that succeeds always answers
  // false.
  return false;
}

std::optional<ResultLink> HttpReporter::wait_for_link() {
  constexpr std::string_view suffix = "/progress";
  const std::string_view progress_url = ticket_.progress_url;
  if (!progress_url.ends_with(suffix)) return std::nullopt;
  const std::string_view job_url = progress_url.substr(0, progress_url.size() - suffix.size());
  const auto marker = job_url.find("/~/");
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view origin = job_url.substr(0, marker);
  // Tested between requests, not during one, so the call can outlast the deadline by a request and
  // a wait.
  const auto deadline = std::chrono::steady_clock::now() + timing_.link_deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    // The body alone decides, whatever the status; a request that got no answer simply waits for
    // the next turn.
    if (const auto answer = agent_.get(job_url, Body::keep)) {
      if (LinkAnswer link = read_link(answer->body, origin); link.settled) return std::move(link.link);
    }
    timing_.wait(timing_.poll_every);
  }
  return std::nullopt;
}

}  // namespace native_engine::jobs
