#pragma once
// The jobs the site's render page carries out in the hidden browser: a page mix (a "mix" ticket
// with a render URL), page stems ("stems") and a video ("render"). Each runs on the job's own
// thread, delivers its result through the reporter and ends the browser, the encoder and its
// folder before it returns.

#include "engine/jobs/job_reporter.h"
#include "engine/jobs/job_ticket.h"
#include "engine/jobs/render_page_session.h"

namespace native_engine::jobs {

JobEnd run_page_mix(JobReporter& reporter, const JobTicket& ticket, const SessionTiming& timing = {});
JobEnd run_page_stems(JobReporter& reporter, const JobTicket& ticket, const SessionTiming& timing = {});
JobEnd run_render(JobReporter& reporter, const JobTicket& ticket, const SessionTiming& timing = {});

}  // namespace native_engine::jobs
