#include "engine/jobs/job_course.h"

#include <exception>
#include <new>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/jobs/tracked.h"

namespace native_engine::jobs {
namespace {

// The failure text of a job that an exception ended.
std::string broken_off(const std::exception_ptr& thrown) {
  std::string cause = "an unknown error";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    cause = "out of memory";
  } catch (const std::exception& error) {
    cause = error.what();
  } catch (...) {
  }
  return fmt::format("the job broke off inside the engine ({})", cause);
}

}  // namespace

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
  JobEnd end;
  // The job's own boundary: whatever it throws (memory running out, a library) ends it failed like
  // any other failure. Its files and programs went as it unwound; the site and the pages hear of it.
  try {
    end = runner(tracked, ticket);
  } catch (...) {
    end = JobEnd::failed(broken_off(std::current_exception()));
    try {
      tracked.fail(end.error);
    } catch (...) {
    }
  }
  board.end(id, end);
  if (end.state == JobEnd::State::failed) harmalux::log::failure("jobs", "{} failed: {}", id, end.error);
  if (notify) notify(end_notice(id, end));
  if (end.state == JobEnd::State::done && ticket.kind != "separate") {
    try {
      if (auto link = site.wait_for_link()) board.link(id, link->link, std::move(link->download));
    } catch (...) {
      // The job is done; only its link is lost.
    }
  }
}

}  // namespace native_engine::jobs
