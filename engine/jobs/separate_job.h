#pragma once
// The separation job: splits the ticket's audio into stems with the separation worker, a child
// process run for the length of the job, and hands each stem the ticket names to the site's
// storage. The worker waits while the project plays and stops when the site ends the job.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/jobs/job_reporter.h"
#include "engine/jobs/job_ticket.h"
#include "engine/jobs/separate_inputs.h"

namespace native_engine::jobs {

// True while the project plays; called from the job's thread.
using PlayingCheck = std::function<bool()>;

struct SeparateTiming {
  std::chrono::milliseconds wake{250};         // the longest wait for a worker line
  std::chrono::milliseconds keep_alive{30000};  // the longest silence towards the site
  // How long a cancelled worker, or one whose output can no longer be read, may take to end before
  // it is killed: cancelling is heard only between chunks, and a worker stuck before them must not
  // hold the job forever.
  std::chrono::milliseconds cancel_grace{60000};
};

// The worker's job line, with its line feed; the failure names a path that is not UTF-8 text.
std::expected<std::string, std::string> separation_job_line(const std::filesystem::path& input,
                                                            const JobTicket& ticket, const Assets& assets,
                                                            const std::filesystem::path& output);

// Runs the whole job on the calling thread. Every failure has gone to the site through the
// reporter's fail before it is returned.
JobEnd run_separate(JobReporter& reporter, const JobTicket& ticket, const PlayingCheck& playing,
                    const SeparateTiming& timing = {});

}  // namespace native_engine::jobs
