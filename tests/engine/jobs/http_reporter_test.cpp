// The site reporter against a stand-in site: report bodies and statuses, whole uploads, delivering
// and failing, the poll for the result's link, and TLS with a test CA.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/jobs/http_reporter.h"
#include "alloc_counter.h"
#include "engine_lines.h"
#include "fixture_tools.h"
#include "scoped_env.h"
#include "stand_in_site.h"
#include "test_paths.h"

namespace {

using namespace native_engine::jobs;
using jobs_site::HttpReply;
using jobs_site::HttpRequest;
using jobs_site::HttpStandIn;

// Covers replies that need only a code and a body; the other fields of the reply stay empty or
// false.
HttpReply status(int code, std::string body = {}) { return {code, std::move(body), {}, false, false}; }

// The name serves twice: file_with("mix.wav", ...) asks for a scratch folder called
// reporter-mix.wav and writes mix.wav inside it. Nothing else is written there, so a test can name
// a sibling such as missing.wav and count on its absence.
std::filesystem::path file_with(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const auto path = harmalux::testing::scratch_dir("reporter-" + name) / name;
  harmalux::testing::write_bytes(path, bytes);
  return path;
}

TEST(HttpReporter, ReportsAndTheSitesStatuses) {
  int answer = 204;
  // The handler holds answer by reference, so each assignment below changes the reply to the next
  // call without a new server.
  HttpStandIn site([&](const HttpRequest&) { return status(answer); });
  HttpReporter reporter(jobs_site::ticket_for(site.base()));
  struct Case {
    int status;
    SiteAnswer expected;
  };
  // Three outcomes are covered. 200 and 204 give false, so the job goes on; 404 and 409 give true,
  // because the site has ended the job; the other codes become an error that holds the status as
  // text. 410 belongs to the errors, although it reads much like 404.
  const std::vector<Case> cases = {
      {200, false}, {204, false}, {404, true}, {409, true},
      {410, std::unexpected(std::string("HTTP 410"))}, {500, std::unexpected(std::string("HTTP 500"))},
      {302, std::unexpected(std::string("HTTP 302"))},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.status);
    answer = test.status;
    // Both kinds of report must read a status the same way, so each case sends one of each, always
    // progress first. The index checks below rely on that order.
    EXPECT_EQ(reporter.progress(12.5f), test.expected);
    EXPECT_EQ(reporter.finish(), test.expected);
  }
  answer = 204;
  EXPECT_EQ(reporter.finish_separation(61.25), false);

  const auto seen = site.requests();
  // Seven cases with two reports each, plus the separation report, make 15 requests. A retry after
  // the 500 would raise the count.
  ASSERT_EQ(seen.size(), 2 * cases.size() + 1);
  EXPECT_EQ(seen[0].target, "/~/jobs/j/progress");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"progress":12.5})");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "Harmalux/0.1.0");
  EXPECT_EQ(seen[1].target, "/~/jobs/j/finish");
  EXPECT_EQ(seen[1].body, "{}");
  // The separation's finish differs from the plain one only in its body: it carries the duration
  // where finish() sends an empty object.
  EXPECT_EQ(seen.back().body, R"({"durationSeconds":61.25})");
}

TEST(HttpReporter, AReportThatGetsNoAnswerGivesTheClientsText) {
  std::string base;
  {
    HttpStandIn gone([](const HttpRequest&) { return status(204); });
    base = gone.base();
  }
  HttpReporter reporter(jobs_site::ticket_for(base));
  const SiteAnswer answer = reporter.progress(5);
  // An expected converts to true when it holds a value, even the value false. This therefore
  // asserts that there is an error, not that the job goes on.
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
}

TEST(HttpReporter, AFailureThatDoesNotArriveIsLoggedOnly) {
  int answer = 500;
  HttpStandIn site([&](const HttpRequest&) { return status(answer); });
  HttpReporter reporter(jobs_site::ticket_for(site.base(), "job-7"));
  // The capture spans both calls to fail. The single line expected afterwards thus also proves
  // that the second call logged nothing.
  testing::internal::CaptureStderr();
  reporter.fail("the mix broke");
  // A 409 means the site has already ended the job, so the undelivered failure is not worth a log
  // line.
  answer = 409;
  reporter.fail("quiet");
  const std::string log = harmalux::testing::captured_engine_errors();
  EXPECT_EQ(log, "[jobs] could not report the failure of job-7: HTTP 500\n");
  const auto seen = jobs_site::requests_to(site, "POST", "/~/jobs/job-7/fail");
  // One request for each call: a failure that was answered with 500 is not sent again.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"error":"the mix broke"})");
}

TEST(HttpReporter, UploadsAWholeFileToItsStorageAddress) {
  int storage = 200;
  // Uploads are PUTs and reports are not, so storage can be made to fail while the site itself
  // keeps answering 204.
  HttpStandIn site([&](const HttpRequest& r) { return status(r.method == "PUT" ? storage : 204); });
  JobTicket ticket = jobs_site::ticket_for(site.base());
  ticket.upload_grant_url = "";  // empty: the whole upload
  ticket.stem_uploads = {{"lane-1", site.base() + "/storage/lane-1.wav", std::nullopt}};
  // Stem names and addresses pair up by position. Here vocals has the only address, drums is a
  // known stem without one, and bass is not in the ticket at all; the last two must give the same
  // kind of error.
  ticket.stems = {"vocals", "drums"};
  ticket.stem_upload_urls = {site.base() + "/storage/vocals.flac"};
  HttpReporter reporter(ticket);
  std::vector<std::uint8_t> bytes(300000);
  // The bytes run through all 256 values, zero included (i = 37 gives 259, stored as 3). A body
  // cut at a zero byte or altered as text would not compare equal below.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const auto file = file_with("mix.wav", bytes);

  ASSERT_EQ(reporter.upload(file, "audio/wav"), SiteAnswer(false));
  ASSERT_EQ(reporter.upload_stem("lane-1", file), SiteAnswer(false));
  ASSERT_EQ(reporter.upload_separated("vocals", file), SiteAnswer(false));
  const auto puts = site.requests();
  ASSERT_EQ(puts.size(), 3u);
  // The query belongs to the signed address and must reach storage unchanged.
  EXPECT_EQ(puts[0].target, "/storage/j.wav?signature=SECRET");
  EXPECT_EQ(puts[0].headers.at("content-type"), "audio/wav");
  EXPECT_EQ(puts[0].body, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(puts[1].target, "/storage/lane-1.wav");
  EXPECT_EQ(puts[1].headers.at("content-type"), "audio/wav");
  // The content type comes from the method called, not from the file: the same mix.wav goes out as
  // audio/wav for a lane and as audio/flac for a separated stem.
  EXPECT_EQ(puts[2].headers.at("content-type"), "audio/flac");

  EXPECT_EQ(reporter.upload_stem("lane-2", file), std::unexpected(std::string("no upload for lane lane-2")));
  EXPECT_EQ(reporter.upload_separated("drums", file), std::unexpected(std::string("no upload for the drums stem")));
  EXPECT_EQ(reporter.upload_separated("bass", file), std::unexpected(std::string("no upload for the bass stem")));
  storage = 404;  // storage's 404 is a failure, not the site ending the job
  EXPECT_EQ(reporter.upload(file, "audio/wav"), std::unexpected(std::string("HTTP 404")));
  // Three uploads that went through and the one answered with 404. The three refused for want of
  // an address sent nothing.
  EXPECT_EQ(site.requests().size(), 4u);
  EXPECT_FALSE(reporter.upload(file.parent_path() / "missing.wav", "audio/wav"));
}

// Storage addresses come from the page: only https reaches the network (plain http only to this
// computer's stand-ins), and no text that comes back carries the signed address.
TEST(HttpReporter, StorageAddressesAreHttpsOnlyAndNeverInTexts) {
  HttpStandIn site([](const HttpRequest&) { return status(204); });
  const auto dir = harmalux::testing::scratch_dir("reporter-file-url");
  const auto target = dir / "profile";
  harmalux::testing::write_bytes(target, {'k', 'e', 'e', 'p'});
  const auto file = file_with("mix.wav", {1, 2, 3});
  // Beyond other schemes, the list tries a scheme in capitals and a host that merely begins with
  // localhost. A check that compares case exactly or looks only at a prefix would let one of these
  // through.
  for (const std::string& url : std::vector<std::string>{"file://" + target.string() + "?signature=SECRET",
                                                        "ftp://127.0.0.1/x?signature=SECRET",
                                                        "gopher://127.0.0.1/x?signature=SECRET",
                                                        "http://storage.example/x?signature=SECRET",
                                                        "HTTP://storage.example/x?signature=SECRET",
                                                        "http://localhost.storage.example/x?signature=SECRET"}) {
    SCOPED_TRACE(url);
    JobTicket ticket = jobs_site::ticket_for(site.base());
    ticket.upload_url = url;
    ticket.stem_uploads = {{"lane", url, std::nullopt}};
    HttpReporter reporter(ticket);
    // Both uploads run before the loop body starts, since the list is built first. The whole-file
    // path and the lane path must refuse alike.
    for (const SiteAnswer& sent : {reporter.upload(file, "audio/wav"), reporter.upload_stem("lane", file)}) {
      ASSERT_FALSE(sent);
      // Comparing the whole text also proves that neither the address nor its signature has been
      // added to it.
      EXPECT_EQ(sent.error(), "storage must be reached over https");
    }
  }
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(harmalux::testing::read_bytes(target), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(Deliver, UploadsThenFinishesAndReportsEachFailure) {
  int storage = 200;
  int finish = 204;
  // The PUT is matched first, then the finish report. Anything else, which here means the failure
  // report, is accepted with 204 so that its body can be examined.
  HttpStandIn site([&](const HttpRequest& r) {
    if (r.method == "PUT") return status(storage);
    if (r.target.ends_with("/finish")) return status(finish);
    return status(204);
  });
  const auto file = file_with("mix.wav", {1, 2, 3, 4});
  struct Case {
    int storage;
    int finish;
    JobEnd end;
    std::vector<std::string> fails;
  };
  // A 409 to finish ends the job as stopped and sends no failure, as the site already knows. A
  // refusal by storage or a 500 from the site ends it as failed, and the text in the JobEnd is the
  // one reported.
  const std::vector<Case> cases = {
      {200, 204, JobEnd::done(), {}},
      {200, 409, JobEnd::stopped(), {}},
      {403, 204, JobEnd::failed("storage did not take the file (HTTP 403)"),
       {R"x({"error":"storage did not take the file (HTTP 403)"})x"}},
      {200, 500, JobEnd::failed("the site did not take the file (HTTP 500)"),
       {R"x({"error":"the site did not take the file (HTTP 500)"})x"}},
  };
  for (const Case& test : cases) {
    // Puts both codes in one number for the trace: 403 and 204 show as 403204.
    SCOPED_TRACE(test.storage * 1000 + test.finish);
    site.clear();
    storage = test.storage;
    finish = test.finish;
    HttpReporter reporter(jobs_site::ticket_for(site.base()));
    EXPECT_EQ(deliver(reporter, file, "audio/wav"), test.end);
    std::vector<std::string> fails;
    for (const auto& r : jobs_site::requests_to(site, "POST", "/~/jobs/j/fail")) fails.push_back(r.body);
    EXPECT_EQ(fails, test.fails);
    // Finish may be sent only after storage has taken the file; otherwise the site would be told
    // of a result that is not there. The 403 case therefore expects none.
    EXPECT_EQ(jobs_site::requests_to(site, "POST", "/~/jobs/j/finish").size(), test.storage == 200 ? 1u : 0u);
  }
}

// A report's answer is never read: however long, it is thrown away as it arrives. So are the
// answers of storage. The answers that are read (the link poll, the start of a parted upload, a
// manifest) are held up to 1 MiB, and one past that fails its step.
TEST(HttpReporter, AnswersNotReadAreThrownAwayAndReadOnesHeldToOneMebibyte) {
  const std::string huge(16 << 20, 'x');
  // The JSON is valid and names an item, and only the 2 MiB of padding makes it too long. When the
  // poll finds no link, size is the sole reason.
  const std::string large_link = R"({"itemPath":"/songs/1","pad":")" + std::string(2 << 20, 'p') + "\"}";
  HttpStandIn site([&](const HttpRequest& r) {
    if (r.method == "GET") return status(200, large_link);
    return status(200, huge);
  });
  JobTicket ticket = jobs_site::ticket_for(site.base());
  // The oversized answer is never accepted, so the wait for the link runs to its deadline. 100 ms
  // keeps that short.
  HttpReporter reporter(ticket, jobs_site::QuickWaits{}.timing(std::chrono::milliseconds(100)));
  const auto file = file_with("mix.wav", {1, 2, 3});
  {
    // Nothing of the answers may take more than a few pieces of memory on the job's thread.
    const harmalux::testing::FailLargeAllocations small(2 << 20);
    EXPECT_EQ(reporter.progress(5), false);
    EXPECT_EQ(reporter.upload(file, "audio/wav"), SiteAnswer(false));
    EXPECT_EQ(reporter.finish(), false);
    reporter.fail("a failure");
  }
  // fail returns nothing, so its arrival can only be seen at the site.
  EXPECT_EQ(jobs_site::requests_to(site, "POST", "/~/jobs/j/fail").size(), 1u);
  EXPECT_EQ(reporter.wait_for_link(), std::nullopt);  // a link past 1 MiB is no answer
}

TEST(HttpReporter, AThrowingReceiverEndsItsTransferAndTheAgentGoesOn) {
  HttpStandIn site([](const HttpRequest&) { return status(200, std::string(300000, 'a')); });
  HttpAgent agent(site_http_settings());
  // The first function lets the answer in by returning true; the second throws as soon as a piece
  // of the body arrives, in the middle of the transfer.
  const BodySink throwing{[](long, std::optional<std::uint64_t>) { return true; },
                          [](std::span<const std::uint8_t>) -> bool { throw std::runtime_error("full"); }};
  EXPECT_THROW(agent.get_stream(site.base() + "/a", throwing), std::runtime_error);
  // The same agent is used on purpose: nothing of the broken transfer may remain to spoil the next
  // one, which must bring its full 300000 bytes.
  const auto again = agent.get(site.base() + "/b", Body::keep);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->body.size(), 300000u);
}

TEST(HttpReporter, WaitsForTheResultsLink) {
  std::vector<std::string> answers;
  std::size_t next = 0;
  HttpStandIn site([&](const HttpRequest& r) {
    if (r.method != "GET") return status(204);
    // Once the list is used up its last answer repeats, so a case must give at least one answer;
    // back() on an empty list is undefined.
    const std::string body = next < answers.size() ? answers[next] : answers.back();
    ++next;
    // next has already been raised, so the polls get 200, 503, 200, 503. In the first case the
    // link that is accepted comes with a 503.
    return status(next % 2 ? 200 : 503, body);  // the status is not looked at
  });
  const jobs_site::QuickWaits waits;
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::optional<ResultLink> link;
    std::size_t polls;  // 0: any number until the deadline
  };
  const std::string origin = site.base();
  const std::vector<Case> cases = {
      {"after answers that name nothing",
       {"not json", R"({"state":"working"})", R"({"itemPath":5})", R"({"itemPath":"/songs/1","downloadUrl":"https://cdn/x.wav"})"},
       ResultLink{origin + "/songs/1", "https://cdn/x.wav"}, 4},
      {"a local download link", {R"({"itemPath":"/s","downloadUrl":"http://localhost:9/x"})"},
       ResultLink{origin + "/s", "http://localhost:9/x"}, 1},
      {"a download link that only looks local", {R"({"itemPath":"/s","downloadUrl":"http://localhost.evil.example/x"})"},
       ResultLink{origin + "/s", std::nullopt}, 1},
      {"user information after localhost", {R"({"itemPath":"/s","downloadUrl":"http://localhost@evil.example/x"})"},
       ResultLink{origin + "/s", std::nullopt}, 1},
      {"plain http elsewhere", {R"({"itemPath":"/s","downloadUrl":"http://cdn/x"})"}, ResultLink{origin + "/s", std::nullopt}, 1},
      {"an empty item path", {R"({"itemPath":""})"}, std::nullopt, 1},
      {"an item path without a slash", {R"({"itemPath":"songs/1"})"}, std::nullopt, 1},
      {"never an item path", {"{}"}, std::nullopt, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Requests are counted for each case, so those of the case before must go first.
    site.clear();
    answers = test.answers;
    next = 0;
    // Only the case that never names an item runs to its deadline; the others end on an answer, and
    // their deadline is one a loaded machine cannot reach before its polls are done.
    const auto deadline = test.polls ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(150);
    HttpReporter reporter(jobs_site::ticket_for(site.base()), waits.timing(deadline));
    EXPECT_EQ(reporter.wait_for_link(), test.link);
    const auto polls = jobs_site::requests_to(site, "GET", "/~/jobs/j");
    if (test.polls) {
      EXPECT_EQ(polls.size(), test.polls);
    } else {
      EXPECT_GT(polls.size(), 1u);
    }
  }
  // One set of waits serves all cases, so the first entry is the first pause of the first case.
  EXPECT_EQ(waits.seen().front(), std::chrono::milliseconds(20));
}

TEST(HttpReporter, NoLinkPollWithoutAJobAddress) {
  HttpStandIn site([](const HttpRequest&) { return status(200, R"({"itemPath":"/x"})"); });
  // The poll's address is derived from the progress address. A trailing slash or a missing /~/
  // makes that impossible. The site would have answered with a usable item, so the empty request
  // list shows that no guess was tried.
  for (const std::string& progress : std::vector<std::string>{site.base() + "/~/jobs/j/progress/", site.base() + "/jobs/j/progress"}) {
    JobTicket ticket = jobs_site::ticket_for(site.base());
    ticket.progress_url = progress;
    HttpReporter reporter(ticket);
    EXPECT_EQ(reporter.wait_for_link(), std::nullopt);
  }
  EXPECT_TRUE(site.requests().empty());
}

TEST(HttpReporter, SpeaksTlsToASiteWhoseCaIsNamed) {
  const auto certificate = harmalux::testing::TestCertificate::make(harmalux::testing::scratch_dir("reporter-tls"));
  ASSERT_TRUE(certificate);
  HttpStandIn site([](const HttpRequest&) { return status(204); }, certificate);
  harmalux::testing::ScopedEnv env;
  // Removes a value the surrounding environment may have set, which could otherwise let the first
  // report through.
  env.unset("HARMALUX_CA_FILE");
  {
    HttpReporter reporter(jobs_site::ticket_for(site.base()));
    EXPECT_FALSE(reporter.progress(1));  // an unknown CA is not trusted
  }
  env.set("HARMALUX_CA_FILE", certificate->ca.string());
  // A new reporter is made once the variable is in place, so the test does not ask an existing one
  // to notice the change.
  HttpReporter reporter(jobs_site::ticket_for(site.base()));
  EXPECT_EQ(reporter.progress(1), false);
  // Just the trusted reporter's request is counted. The earlier one stopped at the certificate
  // check, before any HTTP was sent.
  EXPECT_EQ(jobs_site::requests_to(site, "POST", "/~/jobs/j/progress").size(), 1u);
}

}  // namespace
