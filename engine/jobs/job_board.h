#pragma once
// The running and recently ended jobs, as the status window and the menu-bar icon show them.
// One lock guards the list, held only while the list changes in memory.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "engine/jobs/job_reporter.h"
#include "engine/jobs/job_ticket.h"

namespace native_engine::jobs {

struct JobStatus {
  std::string id;
  std::string title;
  std::string summary;
  float progress = 0;  // percent, within 0 to 100
  std::string state;   // "running", "done", "stopped", "failed"
  std::optional<std::string> error;
  std::optional<std::string> link;
  std::optional<std::string> download;
  // When the job ended, or when its link arrived; the entry is shown for a minute after it.
  std::optional<std::chrono::steady_clock::time_point> ended;
};

// {"id","title","summary","progress","state","error","link","download"}, none as null.
void write_json(harmalux::json::Writer& out, const JobStatus& status);

// The title a ticket shows: its own, else its kind's.
std::string title_of(const JobTicket& ticket);

class JobBoard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  JobBoard();
  explicit JobBoard(Clock clock);  // tests pass their own time

  // Drops any entry with the same id and those that ended a minute ago or more, then adds the job.
  void start(const JobTicket& ticket);
  void note(std::string_view id, std::string_view text);
  void progress(std::string_view id, float percent);
  void end(std::string_view id, const JobEnd& end);
  void link(std::string_view id, std::string_view link, std::optional<std::string> download);

  // The link, or the download link when asked, of the entry with that id.
  std::optional<std::string> link_of(std::string_view id, bool download) const;
  // Entries still running or ended less than a minute ago, in the order they started.
  std::vector<JobStatus> list() const;

 private:
  template <class Change>
  void change(std::string_view id, Change&& change);

  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<JobStatus> entries_;
};

}  // namespace native_engine::jobs
