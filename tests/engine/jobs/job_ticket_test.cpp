// Reading job tickets strictly, and which site a ticket may report to.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "engine/jobs/job_ticket.h"

namespace {

using native_engine::jobs::JobTicket;

// The inside of a JSON object, without its braces and without a trailing comma. Each test puts "{"
// before it and closes the brace itself, so any extra key must come with a leading comma. It
// already holds `kind`, so adding that key again makes a duplicate.
const std::string REQUIRED =
    R"("id":"j1","kind":"mix","uploadUrl":"https://store.example/put?sig=1","progressUrl":"https://site.app/~/j1/progress",)"
    R"("finishUrl":"https://site.app/~/j1/finish","failUrl":"https://site.app/~/j1/fail")";

// Parsing and typed reading fail with error types of their own; both are flattened to their text,
// so a test compares one string whichever stage refused the input.
std::expected<JobTicket, std::string> read(const std::string& text) {
  const auto document = harmalux::json::parse(text);
  if (!document) return std::unexpected(document.error().text);
  auto ticket = harmalux::json::read_as<JobTicket>(*document);
  if (!ticket) return std::unexpected(ticket.error().text);
  return std::move(*ticket);
}

TEST(JobTicket, ReadsTheRequiredKeysWithDefaultsForTheRest) {
  // `priority` is no key of the ticket. The read must still succeed, so unknown keys are passed
  // over, unlike repeated ones.
  const auto ticket = read("{" + REQUIRED + R"(,"priority":9})");
  // The streamed `error()` is evaluated only when the assertion fails, so it is not called on a
  // ticket that was read.
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_EQ(ticket->id, "j1");
  EXPECT_EQ(ticket->kind, "mix");
  EXPECT_TRUE(ticket->title.empty() && ticket->summary.empty() && ticket->model.empty());
  EXPECT_EQ(ticket->from + ticket->to + ticket->tail_seconds + ticket->fps + ticket->duration, 0.0);
  EXPECT_EQ(ticket->width + ticket->height, 0u);
  EXPECT_TRUE(ticket->stem_uploads.empty() && ticket->stems.empty() && ticket->stem_upload_urls.empty() &&
              ticket->stem_upload_grant_urls.empty());
  // These are optionals: a key left out gives no value, which differs from an empty string.
  EXPECT_FALSE(ticket->render_url || ticket->quality || ticket->source_url || ticket->upload_grant_url);
}

TEST(JobTicket, ReadsEveryKey) {
  // The two `stemUploads` entries use both accepted forms: an object with named keys, and an array
  // whose values go by position (lane, address, grant). The null grant in the first must read as
  // absent.
  const auto ticket = read("{" + REQUIRED + R"(,"title":"T","summary":"S","from":1.5,"to":9,"tailSeconds":2,)"
                           R"("renderUrl":"https://site.app/render","width":1920,"height":1080,"fps":29.97,)"
                           R"("quality":"high","duration":3,"stemUploads":[{"laneId":"l1","url":"u1","grantUrl":null},)"
                           R"(["l2","u2","https://site.app/g"]],"sourceUrl":"https://a/b.mp3","model":"m",)"
                           R"("stems":["vocals"],"stemUploadUrls":["s1"],"stemUploadGrantUrls":[""],)"
                           R"("uploadGrantUrl":"https://site.app/grant"})");
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_EQ(ticket->from, 1.5);
  // 29.97 has no exact binary form, so this equality also shows that the rate is not narrowed to a
  // float on the way.
  EXPECT_EQ(ticket->fps, 29.97);
  EXPECT_EQ(ticket->width, 1920u);
  ASSERT_EQ(ticket->stem_uploads.size(), 2u);
  EXPECT_FALSE(ticket->stem_uploads[0].grant_url);
  EXPECT_EQ(ticket->stem_uploads[1].lane_id, "l2");
  EXPECT_EQ(ticket->stem_uploads[1].grant_url, "https://site.app/g");
  EXPECT_EQ(ticket->render_url, "https://site.app/render");
  EXPECT_EQ(ticket->upload_grant_url, "https://site.app/grant");
}

TEST(JobTicket, RefusesWhatItCannotRead) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The texts are compared whole. 4294967296 is 2^32, one more than a u32 holds. In the array form
  // positions count from 0: `["j1","","","mix"]` fills 0 to 3, positions 4 to 18 have defaults,
  // and 19 is the upload address, which is required, hence "invalid length 19". The last case has
  // 24 readable values and one too many.
  const std::vector<Case> cases = {
      {R"({"id":"j1","kind":"mix"})", "missing field `uploadUrl`"},
      {"{" + REQUIRED + R"(,"kind":"stems"})", "duplicate field `kind`"},
      {"{" + REQUIRED + R"(,"width":1920.5})", "invalid type: floating point `1920.5`, expected u32"},
      {"{" + REQUIRED + R"(,"width":-1})", "invalid value: integer `-1`, expected u32"},
      {"{" + REQUIRED + R"(,"width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"{" + REQUIRED + R"(,"title":5})", "invalid type: integer `5`, expected a string"},
      {R"("ticket")", "invalid type: string \"ticket\", expected struct JobTicket"},
      {"{" + REQUIRED + R"(,"stemUploads":[7]})", "invalid type: integer `7`, expected struct StemUpload"},
      // The first required value that is missing counts, as every value before it was taken.
      {R"(["j1","","","mix"])", "invalid length 19, expected struct JobTicket with 24 elements"},
      {R"(["j","","","mix",0,0,0,null,0,0,0,null,0,[],null,"",[],[],[],"u",null,"p","f","x",1])",
       "invalid length 25, expected 24 elements in sequence"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    const auto ticket = read(test.text);
    // Stops the test if a ticket was read, because `error()` below may be called only on a failed
    // result.
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error(), test.error);
  }
}

TEST(JobTicket, ReadsTheArrayForm) {
  // All 24 positions are given, but the inner `["l","u"]` stops before its grant, which may be
  // left out. `fail_url` is the last position, so finding "x" there shows that no value before it
  // has shifted.
  const auto ticket = read(R"(["j","","","render",0,0,0,null,640,480,30,"low",0,[["l","u"]],null,"",[],[],[],)"
                           R"("u",null,"p","f","x"])");
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_EQ(ticket->kind, "render");
  EXPECT_EQ(ticket->width, 640u);
  EXPECT_EQ(ticket->quality, "low");
  ASSERT_EQ(ticket->stem_uploads.size(), 1u);
  EXPECT_FALSE(ticket->stem_uploads[0].grant_url);
  EXPECT_EQ(ticket->fail_url, "x");
}

TEST(JobTicket, NullRenderAddressIsAbsentButAnEmptyOneIsPresent) {
  const auto offline = read("{" + REQUIRED + R"(,"renderUrl":null})");
  const auto page = read("{" + REQUIRED + R"(,"renderUrl":""})");
  ASSERT_TRUE(offline && page);
  EXPECT_FALSE(offline->render_url);
  EXPECT_EQ(page->render_url, "");
  // An absent render address is skipped by the origin check, while a present but empty one is held
  // against the origin and fails.
  EXPECT_TRUE(offline->reports_to("https://site.app"));
  EXPECT_FALSE(page->reports_to("https://site.app"));
}

TEST(JobTicket, ReportsOnlyToAddressesUnderThePagesOrigin) {
  const std::string origin = "https://site.app";
  // Makes a fresh passing ticket for each case, so one change cannot leak into the next and a
  // refusal comes from that change alone.
  auto base = [] {
    JobTicket t;
    t.id = "j";
    t.kind = "mix";
    t.progress_url = "https://site.app/~/j/progress";
    t.finish_url = "https://site.app/~/j/finish";
    t.fail_url = "https://site.app/~/j/fail";
    t.upload_url = "file:///anything";  // storage is checked where it is used
    return t;
  };
  struct Case {
    std::string name;
    // A plain function pointer: the lambdas below convert to it only as long as they capture
    // nothing.
    void (*change)(JobTicket&);
    bool passes;
  };
  const std::vector<Case> cases = {
      {"every address under the origin", [](JobTicket&) {}, true},
      {"the origin itself", [](JobTicket& t) { t.finish_url = "https://site.app"; }, false},
      {"another host after a point", [](JobTicket& t) { t.progress_url = "https://site.app.evil/~/j/progress"; }, false},
      {"user information", [](JobTicket& t) { t.fail_url = "https://site.app@evil/x"; }, false},
      {"capital scheme", [](JobTicket& t) { t.fail_url = "HTTPS://site.app/x"; }, false},
      {"render page elsewhere", [](JobTicket& t) { t.render_url = "https://other.app/render"; }, false},
      {"render page on the site", [](JobTicket& t) { t.render_url = "https://site.app/render"; }, true},
      {"empty grant", [](JobTicket& t) { t.upload_grant_url = ""; }, true},
      {"grant elsewhere", [](JobTicket& t) { t.upload_grant_url = "https://other.app/g"; }, false},
      {"empty lane grant", [](JobTicket& t) { t.stem_uploads.push_back({"l", "u", ""}); }, true},
      {"lane grant elsewhere", [](JobTicket& t) { t.stem_uploads.push_back({"l", "u", "https://o.app/g"}); }, false},
      {"short stem grants", [](JobTicket& t) { t.stems = {"a", "b"}, t.stem_upload_grant_urls = {""}; }, true},
      {"stem grant elsewhere", [](JobTicket& t) { t.stem_upload_grant_urls = {"https://site.app/g", "x"}; }, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    JobTicket ticket = base();
    test.change(ticket);
    EXPECT_EQ(ticket.reports_to(origin), test.passes);
  }
  EXPECT_FALSE(base().reports_to(""));
}

TEST(JobTicket, RefusalTextsForThePage) {
  // `id` and `upload_url` stay unset, as the refusal does not depend on them here.
  JobTicket ticket;
  ticket.progress_url = "https://site.app/~/j/progress";
  ticket.finish_url = "https://site.app/~/j/finish";
  ticket.fail_url = "https://site.app/~/j/fail";
  for (const char* kind : {"mix", "stems", "render", "separate"}) {
    ticket.kind = kind;
    EXPECT_EQ(native_engine::jobs::refusal(ticket, "https://site.app"), std::nullopt) << kind;
  }
  // Only one thing is wrong at a time: here the kind, with the right site, and below the site,
  // with a known kind. Which text wins when both are wrong is not settled by this test.
  ticket.kind = "page-mix";
  EXPECT_EQ(native_engine::jobs::refusal(ticket, "https://site.app"),
            "This Harmalux app cannot do \"page-mix\" jobs yet.");
  ticket.kind = "mix";
  EXPECT_EQ(native_engine::jobs::refusal(ticket, "https://other.app"),
            "The job reports to another site than the page.");
}

}  // namespace
