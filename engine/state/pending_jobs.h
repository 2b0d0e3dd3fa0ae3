#pragma once
// Stand-in for the job board and the job runners until the jobs folder provides them: the board
// keeps nothing and every job is refused as a kind this app cannot run yet. Replace this include
// with the jobs folder's headers.

#include <optional>
#include <string>
#include <variant>

#include "engine/jobs/job_ticket.h"

namespace native_engine::jobs {

struct JobEnd {
  struct Done {};
  struct Stopped {};
  struct Failed {
    std::string error;
  };
  std::variant<Done, Stopped, Failed> kind;
};

class JobBoard {
 public:
  void start(const JobTicket&) {}
  void end(const std::string&, const JobEnd&) {}
  void link(const std::string&, const std::string&, const std::optional<std::string>&) {}
};

// What a job that cannot run ends with.
inline JobEnd refuse(const JobTicket& ticket) {
  return {JobEnd::Failed{"This Harmalux app cannot do \"" + ticket.kind + "\" jobs yet."}};
}

}  // namespace native_engine::jobs
