#pragma once
// The site and storage that jobs talk to, stood in by a local server, and tickets that point at it.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/jobs/http_reporter.h"
#include "engine/jobs/job_ticket.h"
#include "http_stand_in.h"

namespace jobs_site {

using harmalux::testing::HttpReply;
using harmalux::testing::HttpRequest;
using harmalux::testing::HttpStandIn;

// The site's job "j" lives under "/~/jobs/j"; its result goes to storage with a signature.
inline native_engine::jobs::JobTicket ticket_for(const std::string& base, const std::string& id = "j") {
  native_engine::jobs::JobTicket t;
  t.id = id;
  t.kind = "mix";
  t.progress_url = base + "/~/jobs/" + id + "/progress";
  t.finish_url = base + "/~/jobs/" + id + "/finish";
  t.fail_url = base + "/~/jobs/" + id + "/fail";
  t.upload_url = base + "/storage/" + id + ".wav?signature=SECRET";
  return t;
}

// Waits that are recorded and only last a millisecond, so retries and polls run quickly.
struct QuickWaits {
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

  native_engine::jobs::ReporterTiming timing(std::chrono::milliseconds deadline = std::chrono::milliseconds(400)) const {
    auto w = waits;
    auto m = mutex;
    return {[w, m](std::chrono::milliseconds d) {
              {
                std::scoped_lock hold(*m);
                w->push_back(d);
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            std::chrono::milliseconds(20), deadline};
  }
  std::vector<std::chrono::milliseconds> seen() const {
    std::scoped_lock hold(*mutex);
    return *waits;
  }
};

// The requests whose method and path (without the query) match.
inline std::vector<HttpRequest> requests_to(const HttpStandIn& site, const std::string& method, const std::string& path) {
  std::vector<HttpRequest> found;
  for (const auto& r : site.requests()) {
    if (r.method == method && r.target.substr(0, r.target.find('?')) == path) found.push_back(r);
  }
  return found;
}

}  // namespace jobs_site
