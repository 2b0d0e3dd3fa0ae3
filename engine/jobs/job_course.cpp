#include "engine/jobs/job_course.h"

#include "base/log.h"
#include "engine/jobs/tracked.h"

namespace native_engine::jobs {

JobNotice accepted_notice(const JobTicket& ticket) { return {ticket.id, "accepted", std::nullopt}; }

JobNotice refused_notice(const JobTicket& ticket, std::string error) { return {ticket.id, "failed", std::move(error)}; }

JobNotice end_notice(const std::string& id, const JobEnd& end) {
  std::optional<std::string> error;
  if (end.state == JobEnd::State::failed) error = end.error;
  return {id, std::string(state_name(end.state)), std::move(error)};
}

render::MixRange mix_range(const JobTicket& ticket) { return {ticket.from, ticket.to, ticket.tail_seconds}; }

void run_course(JobBoard& board, JobTicket ticket, const JobRunner& runner, const NotifyPages& notify,
                ReporterTiming timing) {
  const std::string id = ticket.id;
  board.start(ticket);
  HttpReporter site(ticket, std::move(timing));
  Tracked tracked(site, board, id);
  const JobEnd end = runner(tracked, ticket);
  board.end(id, end);
  if (end.state == JobEnd::State::failed) harmalux::log::failure("jobs", "{} failed: {}", id, end.error);
  if (notify) notify(end_notice(id, end));
  if (end.state == JobEnd::State::done && ticket.kind != "separate") {
    if (auto link = site.wait_for_link()) board.link(id, link->link, std::move(link->download));
  }
}

}  // namespace native_engine::jobs
