/*
 * Keeps the jobs' states in memory and hands out copies of them. A job enters through start, and
 * later changes find it by id under the lock; for an id that is not listed they do nothing.
 * Expired entries are hidden by list but leave memory only at the next start. The clock is read
 * before the lock is taken, so a clock passed in never runs under it.
 */
#include "engine/jobs/job_board.h"

#include <algorithm>
#include <cmath>

namespace native_engine::jobs {
namespace {

constexpr std::chrono::seconds SHOWN_AFTER_END{60};

// An entry without an end time never expires. The limit itself counts as expired: shown at 59
// seconds, gone at 60.
bool expired(const JobStatus& status, std::chrono::steady_clock::time_point now) {
  return status.ended && now - *status.ended >= SHOWN_AFTER_END;
}

void write_optional(harmalux::json::Writer& out, const std::optional<std::string>& text) {
  out.optional(text, [](harmalux::json::Writer& w, const std::string& t) { w.string(t); });
}

}  // namespace

void write_json(harmalux::json::Writer& out, const JobStatus& status) {
  out.begin_object();
  out.key("id").string(status.id);
  out.key("title").string(status.title);
  out.key("summary").string(status.summary);
  out.key("progress").f32(status.progress);
  out.key("state").string(status.state);
  out.key("error");
  write_optional(out, status.error);
  out.key("link");
  write_optional(out, status.link);
  out.key("download");
  write_optional(out, status.download);
  out.end_object();
}

std::string title_of(const JobTicket& ticket) {
  if (!ticket.title.empty()) return ticket.title;
  if (ticket.kind == "render") return "Rendering video";
  if (ticket.kind == "separate") return "Separating stems";
  // Every other kind lands here, "stems" included.
  return "Mixing";
}

JobBoard::JobBoard() : JobBoard([] { return std::chrono::steady_clock::now(); }) {}
JobBoard::JobBoard(Clock clock) : clock_(std::move(clock)) {}

void JobBoard::start(const JobTicket& ticket) {
  const auto now = clock_();
  std::scoped_lock hold(mutex_);
  // Removing the old entry of the same id keeps ids unique, which the searches for the first match
  // rely on.
  std::erase_if(entries_, [&](const JobStatus& s) { return s.id == ticket.id || expired(s, now); });
  entries_.push_back({ticket.id, title_of(ticket), ticket.summary, 0.0f, "running", {}, {}, {}, {}});
}

template <class Change>
void JobBoard::change(std::string_view id, Change&& change) {
  // The callback runs with the mutex held, and the mutex is not recursive: it must not call back
  // into the board.
  std::scoped_lock hold(mutex_);
  const auto found = std::ranges::find(entries_, id, &JobStatus::id);
  if (found != entries_.end()) change(*found);
}

void JobBoard::note(std::string_view id, std::string_view text) {
  change(id, [&](JobStatus& s) { s.summary = std::string(text); });
}

void JobBoard::progress(std::string_view id, float percent) {
  // NaN is no progress at all.
  const float clamped = std::isnan(percent) ? 0.0f : std::clamp(percent, 0.0f, 100.0f);
  change(id, [&](JobStatus& s) { s.progress = clamped; });
}

void JobBoard::end(std::string_view id, const JobEnd& end) {
  const auto now = clock_();
  change(id, [&](JobStatus& s) {
    s.state = std::string(state_name(end.state));
    // Cleared for every state, so that an error text is present only after a failed end.
    s.error.reset();
    if (end.state == JobEnd::State::done) s.progress = 100.0f;
    if (end.state == JobEnd::State::failed) s.error = end.error;
    s.ended = now;
  });
}

void JobBoard::link(std::string_view id, std::string_view link, std::optional<std::string> download) {
  const auto now = clock_();
  change(id, [&](JobStatus& s) {
    s.link = std::string(link);
    s.download = std::move(download);
    // Starts the minute anew, so a late link can still be seen: for a job that ended at 0 s and
    // got its link at 50 s, the entry shows until 110 s. An entry already hidden but not yet
    // removed shows again.
    s.ended = now;
  });
}

std::optional<std::string> JobBoard::link_of(std::string_view id, bool download) const {
  std::scoped_lock hold(mutex_);
  const auto found = std::ranges::find(entries_, id, &JobStatus::id);
  // Expiry is not tested here, so a hidden entry still gives its link until a start removes it.
  if (found == entries_.end()) return std::nullopt;
  return download ? found->download : found->link;
}

std::vector<JobStatus> JobBoard::list() const {
  const auto now = clock_();
  std::scoped_lock hold(mutex_);
  std::vector<JobStatus> shown;
  for (const JobStatus& s : entries_) {
    if (!expired(s, now)) shown.push_back(s);
  }
  return shown;
}

}  // namespace native_engine::jobs
