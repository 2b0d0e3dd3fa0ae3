#pragma once
// The course every job takes, whatever its kind: on the board, reporting to its site through a
// tracked reporter, ended on the board and to every page, and, once done, linked to its result.
// The server's dispatcher picks the runner and passes the pages' outbox.

#include <functional>
#include <optional>
#include <string>

#include "engine/jobs/http_reporter.h"
#include "engine/jobs/job_board.h"
#include "engine/jobs/job_reporter.h"
#include "engine/jobs/job_ticket.h"
#include "engine/render/offline_render.h"

namespace native_engine::jobs {

// The values of a "job" message to pages: {"type":"job","id","state","error"}.
struct JobNotice {
  std::string id;
  std::string state;  // "accepted", "done", "stopped" or "failed"
  std::optional<std::string> error;
  bool operator==(const JobNotice&) const = default;
};

JobNotice accepted_notice(const JobTicket& ticket);
JobNotice refused_notice(const JobTicket& ticket, std::string error);
JobNotice end_notice(const std::string& id, const JobEnd& end);

// The ticket's "from", "to" and "tailSeconds".
render::MixRange mix_range(const JobTicket& ticket);

using JobRunner = std::function<JobEnd(JobReporter& reporter, const JobTicket& ticket)>;
using NotifyPages = std::function<void(const JobNotice& notice)>;

// Runs one accepted job to its end on the calling thread, the wait for its link included.
void run_course(JobBoard& board, JobTicket ticket, const JobRunner& runner, const NotifyPages& notify,
                ReporterTiming timing = {});

}  // namespace native_engine::jobs
