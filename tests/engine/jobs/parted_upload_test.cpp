// Uploads in parts through the site's grant address, against a stand-in site and storage: part
// sizes, retries with their waits, failures for good, the site ending the job, completion and
// abandonment.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/jobs/http_reporter.h"
#include "engine_lines.h"
#include "fixture_tools.h"
#include "stand_in_site.h"
#include "test_paths.h"

namespace {

using namespace native_engine::jobs;
using jobs_site::HttpReply;
using jobs_site::HttpRequest;
using jobs_site::HttpStandIn;

// A site that signs `urls` part addresses of `part_size` bytes, and storage whose answers to each
// part follow a script (200 once the script runs out).
struct GrantSite {
  // The tests upload ten bytes unless they vary the size, so 4 bytes a part makes parts of 4, 4
  // and 2 bytes: the three addresses signed by default are just enough.
  std::uint64_t part_size = 4;
  std::size_t urls = 3;
  std::string start_answer;  // replaces the signed answer when set
  // Keyed by the part's path without its query, such as "/part/2". Each request for that part uses
  // up the first status in its list; 0 leaves the request unanswered.
  std::map<std::string, std::vector<int>> part_script;
  int progress_status = 204;
  int abort_status = 204;
  std::mutex mutex;
  HttpStandIn site{[this](const HttpRequest& r) { return answer(r); }};

  HttpReply answer(const HttpRequest& r) {
    std::scoped_lock hold(mutex);
    if (r.target == "/grant/start") {
      std::string body = start_answer;
      if (body.empty()) {
        body = R"({"uploadId":"up-1","partSize":)" + std::to_string(part_size) + R"(,"partUrls":[)";
        for (std::size_t i = 1; i <= urls; ++i) {
          // Part addresses count from 1. Each carries SECRET in its query, the word the retry test
          // searches the log for.
          body += (i > 1 ? "," : "") + ("\"" + site.base() + "/part/" + std::to_string(i) + "?sig=SECRET\"");
        }
        // The field `extra` is one the upload has no use for; since uploads succeed with it,
        // unknown fields in the start answer are tolerated.
        body += "],\"extra\":1}";
      }
      return {200, body, {}, false, false};
    }
    if (r.target.starts_with("/part/")) {
      // A part without a script gets an empty one here, which falls through to the 200 below.
      auto& script = part_script[r.target.substr(0, r.target.find('?'))];
      if (!script.empty()) {
        const int status = script.front();
        script.erase(script.begin());
        if (status == 0) return {0, {}, {}, false, true};  // no answer at all
        return {status, {}, {}, false, false};
      }
      return {200, {}, {}, false, false};
    }
    if (r.target.ends_with("/progress")) return {progress_status, {}, {}, false, false};
    if (r.target == "/grant/abort") return {abort_status, {}, {}, false, false};
    return {200, {}, {}, false, false};
  }

  JobTicket ticket() {
    JobTicket t = jobs_site::ticket_for(site.base());
    // The steps /start, /complete and /abort are appended to this address by the upload.
    t.upload_grant_url = site.base() + "/grant";
    return t;
  }

  // Requests in the order they came, without queries. A PUT also shows its bytes, so an empty part
  // reads "PUT /part/1 " with the blank at its end.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& r : site.requests()) {
      out.push_back(r.method + " " + r.target.substr(0, r.target.find('?')) + (r.method == "PUT" ? " " + r.body : ""));
    }
    return out;
  }
};

// The bytes run up the alphabet from 'a', so ten of them read "abcdefghij" and a part's body shows
// which stretch of the file it holds.
std::filesystem::path file_of(std::size_t size) {
  const auto path = harmalux::testing::scratch_dir("parted-" + std::to_string(size)) / "result.bin";
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i);
  harmalux::testing::write_bytes(path, bytes);
  return path;
}

TEST(PartedUpload, SendsThePartsInOrderThenCompletes) {
  GrantSite g;
  HttpReporter reporter(g.ticket());
  // Gives the reporter a percentage to repeat between the parts. Clearing the record afterwards
  // makes the trail begin with the start request.
  ASSERT_EQ(reporter.progress(37.5f), false);
  g.site.clear();
  ASSERT_EQ(reporter.upload(file_of(10), "audio/wav"), SiteAnswer(false));
  EXPECT_EQ(g.trail(), (std::vector<std::string>{
                           "POST /grant/start", "PUT /part/1 abcd", "POST /~/jobs/j/progress", "PUT /part/2 efgh",
                           "POST /~/jobs/j/progress", "PUT /part/3 ij", "POST /~/jobs/j/progress", "POST /grant/complete"}));
  const auto seen = g.site.requests();
  EXPECT_EQ(seen[0].body, R"({"contentType":"audio/wav","size":10})");
  // The content type is told to the site once, in the start request, and the part itself goes out
  // without one.
  EXPECT_EQ(seen[1].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[2].body, R"({"progress":37.5})");  // the last progress sent, again
  EXPECT_EQ(seen.back().body, R"({"partCount":3,"uploadId":"up-1"})");
}

// One part is sent for each signed address, even when the bytes have run out: 8 bytes at 4 a part
// with three addresses gives abcd, efgh and an empty third part, and partCount is 3. In the
// wrapping case part 3 would start at 2 x 2^63 = 2^64, which is 0 in 64 bits, so its start must be
// held to the end of the file.
TEST(PartedUpload, EmptyFilesAndSurplusAddresses) {
  struct Case {
    std::string name;
    std::size_t size;
    std::uint64_t part_size;
    std::size_t urls;
    std::vector<std::string> parts;
    std::string complete;
  };
  const std::vector<Case> cases = {
      {"an empty file with no addresses", 0, 4, 0, {}, R"({"partCount":0,"uploadId":"up-1"})"},
      {"an empty file with one address", 0, 4, 1, {"PUT /part/1 "}, R"({"partCount":1,"uploadId":"up-1"})"},
      {"one address more than needed", 8, 4, 3, {"PUT /part/1 abcd", "PUT /part/2 efgh", "PUT /part/3 "},
       R"({"partCount":3,"uploadId":"up-1"})"},
      // (k - 1) x partSize would wrap past 2^64 and start early bytes over again.
      {"a part size whose multiples wrap", 5, 9223372036854775808ull, 3, {"PUT /part/1 abcde", "PUT /part/2 ", "PUT /part/3 "},
       R"({"partCount":3,"uploadId":"up-1"})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    GrantSite g;
    g.part_size = test.part_size;
    g.urls = test.urls;
    HttpReporter reporter(g.ticket());
    ASSERT_EQ(reporter.upload(file_of(test.size), "audio/wav"), SiteAnswer(false));
    std::vector<std::string> parts;
    for (const auto& line : g.trail()) {
      if (line.starts_with("PUT")) parts.push_back(line);
    }
    EXPECT_EQ(parts, test.parts);
    EXPECT_EQ(jobs_site::requests_to(g.site, "POST", "/grant/complete").at(0).body, test.complete);
  }
}

TEST(PartedUpload, RetriesPassingFailuresWithGrowingWaits) {
  GrantSite g;
  // Part 2 is refused, left unanswered and refused again; the fourth try finds the script used up
  // and gets 200.
  g.part_script["/part/2"] = {503, 0, 429};
  const jobs_site::QuickWaits waits;
  HttpReporter reporter(g.ticket(), waits.timing());
  testing::internal::CaptureStderr();
  ASSERT_EQ(reporter.upload(file_of(10), "audio/wav"), SiteAnswer(false));
  const std::string log = testing::internal::GetCapturedStderr();  // all of it: no secret anywhere
  EXPECT_EQ(jobs_site::requests_to(g.site, "PUT", "/part/2").size(), 4u);
  // A retry sends the whole part again, so each of the four bodies must be complete.
  for (const auto& r : jobs_site::requests_to(g.site, "PUT", "/part/2")) EXPECT_EQ(r.body, "efgh");
  using std::chrono::milliseconds;
  // Three failures make three waits, each double the one before. The wait does not depend on
  // whether the try was answered.
  EXPECT_EQ(waits.seen(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000)}));
  EXPECT_NE(log.find("[jobs] part 2 of 3 failed (HTTP 503), trying again\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[jobs] part 2 of 3 failed (HTTP 429), trying again\n"), std::string::npos) << log;
  // The unanswered try has no log line pinned above, but this search covers whatever was logged
  // for it too.
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
  EXPECT_EQ(jobs_site::requests_to(g.site, "POST", "/grant/complete").size(), 1u);
  EXPECT_TRUE(jobs_site::requests_to(g.site, "POST", "/grant/abort").empty());
}

// Each script is just long enough to show when the upload gives up. After the single 403 a second
// try would get 200 and succeed, so a 403 must not be retried; after five failures a sixth try
// would succeed, so the fifth must be the last. The error carries the status of the last try, 502
// in that case.
TEST(PartedUpload, FailuresAbandonTheUploadOnce) {
  struct Case {
    std::string name;
    void (*set)(GrantSite&);
    SiteAnswer outcome;  // true: the site has ended the job
    // Expected once the start answer could be read and so gave an upload id to abandon. A start
    // that cannot be parsed or is too large leaves nothing to abort.
    bool aborted;
  };
  const auto error = [](std::string text) { return SiteAnswer(std::unexpected(std::move(text))); };
  const std::vector<Case> cases = {
      {"a part refused for good", [](GrantSite& g) { g.part_script["/part/1"] = {403}; }, error("part 1 of 3: HTTP 403"),
       true},
      {"a part failing five times", [](GrantSite& g) { g.part_script["/part/3"] = {500, 500, 500, 408, 502}; },
       error("part 3 of 3: HTTP 502"), true},
      {"too few addresses", [](GrantSite& g) { g.urls = 2; }, error("the site signed 2 parts for 10 bytes"), true},
      {"no part size", [](GrantSite& g) { g.part_size = 0; }, error("the site signed 3 parts for 10 bytes"), true},
      // Not a failure of storage: the job stops, and nothing more is reported.
      {"the site ends the job", [](GrantSite& g) { g.progress_status = 404; }, SiteAnswer(true), true},
      {"the site ends the job with 409", [](GrantSite& g) { g.progress_status = 409; }, SiteAnswer(true), true},
      {"an unreadable start", [](GrantSite& g) { g.start_answer = R"({"uploadId":"u","partSize":4})"; },
       error("the site's answer to start: missing field `partUrls` at line 1 column 29"), false},
      // The part's bytes and signature never travel unencrypted beyond this computer.
      {"a part address in plain http to another host",
       [](GrantSite& g) {
         // Three addresses are right for 10 bytes at 4 a part, so the count passes and the plain
         // http of the first address is what fails.
         g.start_answer = R"({"uploadId":"up-1","partSize":4,"partUrls":["http://storage.example/p1?sig=S","https://storage.example/p2","https://storage.example/p3"]})";
       },
       error("part 1 of 3: storage must be reached over https"), true},
      {"a start answer past 1 MiB",
       [](GrantSite& g) { g.start_answer = R"({"uploadId":"up-1","partSize":4,"partUrls":[],"pad":")" + std::string(2 << 20, 'x') + "\"}"; },
       error("the answer is larger than 1 MiB"), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    GrantSite g;
    test.set(g);
    HttpReporter reporter(g.ticket(), jobs_site::QuickWaits{}.timing());
    testing::internal::CaptureStderr();
    EXPECT_EQ(reporter.upload(file_of(10), "audio/wav"), test.outcome);
    testing::internal::GetCapturedStderr();
    const auto aborts = jobs_site::requests_to(g.site, "POST", "/grant/abort");
    // Stops here on a wrong count, because the body of the first abort is read next.
    ASSERT_EQ(aborts.size(), test.aborted ? 1u : 0u);
    if (test.aborted) {
      EXPECT_EQ(aborts[0].body, R"({"uploadId":"up-1"})");
    }
    EXPECT_TRUE(jobs_site::requests_to(g.site, "POST", "/grant/complete").empty());
  }
}

TEST(PartedUpload, AFailedAbortIsLoggedAndKeepsTheError) {
  GrantSite g;
  g.part_script["/part/1"] = {403};
  g.abort_status = 500;
  HttpReporter reporter(g.ticket());
  testing::internal::CaptureStderr();
  EXPECT_EQ(reporter.upload(file_of(10), "audio/wav"), SiteAnswer(std::unexpected(std::string("part 1 of 3: HTTP 403"))));
  // The whole captured text must be this one line: the part's own failure is returned to the
  // caller and not logged as well.
  EXPECT_EQ(harmalux::testing::captured_engine_errors(), "[jobs] could not abandon upload up-1: HTTP 500\n");
}

// The site ending the job between the parts of its result stops the job: no failure is reported,
// the upload is given up and nothing is finished.
TEST(PartedUpload, TheSiteEndingTheJobStopsItsDelivery) {
  for (const int status : {404, 409}) {
    GrantSite ended;
    ended.progress_status = status;
    HttpReporter site(ended.ticket(), jobs_site::QuickWaits{}.timing());
    // Goes through deliver() rather than upload() alone, to show that a site which has ended the
    // job becomes a stopped end, where an error would have been reported with fail.
    EXPECT_EQ(deliver(site, file_of(10), "audio/wav"), JobEnd::stopped()) << status;
    EXPECT_TRUE(jobs_site::requests_to(ended.site, "POST", "/~/jobs/j/fail").empty()) << status;
    EXPECT_TRUE(jobs_site::requests_to(ended.site, "POST", "/~/jobs/j/finish").empty()) << status;
    EXPECT_EQ(jobs_site::requests_to(ended.site, "POST", "/grant/abort").size(), 1u) << status;
  }
}

}  // namespace
