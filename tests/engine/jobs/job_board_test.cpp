// The job board's entries over time, the tracked reporter's mirror of a job on it, and the job's
// temporary files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "engine/jobs/job_board.h"
#include "engine/jobs/temp_file.h"
#include "engine/jobs/tracked.h"
#include "fixture_tools.h"
#include "test_paths.h"
#include "stand_in_site.h"

namespace {

using namespace native_engine::jobs;
using namespace std::chrono_literals;

// Time stands still unless a test adds to now. The clock captures this, so a Board must stay where
// it was made: a copy would go on reading the time of the original. now comes first so that it is
// initialised before the board that reads it.
struct Board {
  std::chrono::steady_clock::time_point now{};
  JobBoard board{[this] { return now; }};
};

// An empty title makes the board choose one from the kind. The fixed summary shows up again in the
// JSON that a test below compares.
JobTicket ticket(std::string id, std::string kind = "mix", std::string title = "") {
  JobTicket t;
  t.id = std::move(id);
  t.kind = std::move(kind);
  t.title = std::move(title);
  t.summary = "first";
  return t;
}

// Keeps the order of the list, so callers check order as well as presence.
std::vector<std::string> ids(const JobBoard& board) {
  std::vector<std::string> out;
  for (const auto& s : board.list()) out.push_back(s.id);
  return out;
}

TEST(JobBoard, ShowsAnEndedJobForAMinuteFromItsEndOrItsLink) {
  Board b;
  b.board.start(ticket("a"));
  b.board.start(ticket("b"));
  b.board.end("a", JobEnd::done());
  b.board.end("b", JobEnd::done());
  b.now += 30s;
  // A link starts the minute anew. Both jobs ended at 0 s, but b is linked at 30 s and so stays
  // listed until 90 s, while a leaves at 60 s.
  b.board.link("b", "https://site.app/item", std::nullopt);
  b.now += 29s;
  // At 59 s, a is one second short of its limit, and b's link is 29 s old.
  EXPECT_EQ(ids(b.board), (std::vector<std::string>{"a", "b"}));
  b.now += 1s;  // a ended 60 s ago
  EXPECT_EQ(ids(b.board), std::vector<std::string>{"b"});
  EXPECT_EQ(b.board.link_of("a", false), std::nullopt);  // never linked, still there
  b.now += 30s;  // b's link came 60 s ago
  EXPECT_TRUE(b.board.list().empty());
  EXPECT_EQ(b.board.link_of("b", false), "https://site.app/item");  // not yet removed
  // list() only hides an entry whose minute is over. Starting another job is what drops it, and
  // until then link_of still finds it.
  b.board.start(ticket("c"));
  EXPECT_EQ(b.board.link_of("b", false), std::nullopt);  // removed by the next start
  EXPECT_EQ(ids(b.board), std::vector<std::string>{"c"});
}

TEST(JobBoard, TitlesProgressAndEnds) {
  Board b;
  b.board.start(ticket("stems", "stems"));
  b.board.start(ticket("render", "render"));
  b.board.start(ticket("separate", "separate"));
  b.board.start(ticket("titled", "mix", "My song"));
  const auto list = b.board.list();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].title, "Mixing");
  EXPECT_EQ(list[1].title, "Rendering video");
  EXPECT_EQ(list[2].title, "Separating stems");
  EXPECT_EQ(list[3].title, "My song");

  b.board.progress("stems", 250);
  // Values are held to the range from 0 to 100: 250 becomes 100 and -3 becomes 0. The second call
  // also shows that progress may go down.
  EXPECT_EQ(b.board.list()[0].progress, 100.0f);
  b.board.progress("stems", -3);
  EXPECT_EQ(b.board.list()[0].progress, 0.0f);
  // Each job gets some progress before its end, because the ends treat it differently: failed and
  // stopped keep the last value (40 and 30), while done raises 10 to 100.
  b.board.progress("render", 40);
  b.board.end("render", JobEnd::failed("no encoder"));
  b.board.progress("separate", 30);
  b.board.end("separate", JobEnd::stopped());
  b.board.progress("titled", 10);
  b.board.end("titled", JobEnd::done());
  const auto ended = b.board.list();
  // Entries keep the order in which they were started, also after they end, so 1, 2 and 3 are
  // render, separate and titled.
  EXPECT_EQ(ended[1].state, "failed");
  EXPECT_EQ(ended[1].error, "no encoder");
  EXPECT_EQ(ended[1].progress, 40.0f);
  EXPECT_EQ(ended[2].state, "stopped");
  EXPECT_EQ(ended[2].progress, 30.0f);
  EXPECT_EQ(ended[3].state, "done");
  EXPECT_EQ(ended[3].progress, 100.0f);

  harmalux::json::Writer out;
  // A whole number still gets its decimal, as 40.0, and a link that never came is written as null
  // rather than left out.
  write_json(out, ended[1]);
  EXPECT_EQ(out.text(),
            R"({"id":"render","title":"Rendering video","summary":"first","progress":40.0,"state":"failed",)"
            R"("error":"no encoder","link":null,"download":null})");
}

TEST(JobBoard, ANewJobWithTheSameIdReplacesTheOld) {
  Board b;
  b.board.start(ticket("a"));
  b.board.progress("a", 50);
  b.board.start(ticket("b"));
  // The second a takes nothing over from the first: its progress is 0 again, its title follows the
  // new kind, and it stands after b as the latest start.
  b.board.start(ticket("a", "render"));
  const auto list = b.board.list();
  ASSERT_EQ(ids(b.board), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(list[1].progress, 0.0f);
  EXPECT_EQ(list[1].title, "Rendering video");
  // Calls for an unknown id are ignored and must not create an entry, as a late note could
  // otherwise bring back a job that has gone.
  b.board.note("missing", "nothing happens");
  b.board.link("missing", "x", "y");
  EXPECT_EQ(b.board.link_of("missing", true), std::nullopt);
}

TEST(Tracked, MirrorsProgressNotesAndUploadsOnTheBoard) {
  // Storage refuses while reports succeed, so the test sees what the board shows during a failed
  // upload.
  jobs_site::HttpStandIn site([](const auto& r) {
    return jobs_site::HttpReply{r.method == "PUT" ? 403 : 204, {}, {}, false, false};
  });
  JobBoard board;
  const JobTicket t = jobs_site::ticket_for(site.base());
  // The job must be on the board before the tracked reporter writes to it, since updates for an
  // unknown id are dropped.
  board.start(t);
  HttpReporter inner(t);
  Tracked tracked(inner, board, t.id);

  // The site's answer comes back unchanged through the wrapper, and the board takes the same
  // percentage.
  EXPECT_EQ(tracked.progress(42), false);
  EXPECT_EQ(board.list()[0].progress, 42.0f);
  tracked.note("Rendering the mix");
  EXPECT_EQ(board.list()[0].summary, "Rendering the mix");
  EXPECT_EQ(site.requests().size(), 1u);  // notes stay on the board

  const auto file = harmalux::testing::scratch_dir("tracked") / "x.wav";
  harmalux::testing::write_bytes(file, {1, 2, 3});
  EXPECT_EQ(tracked.upload(file, "audio/wav"), std::unexpected(std::string("HTTP 403")));
  EXPECT_EQ(board.list()[0].summary, "Uploading");  // also when the upload fails
  tracked.note("after");
  // Unlike upload above, this failed lane upload leaves the summary alone.
  EXPECT_FALSE(tracked.upload_stem("no-such-lane", file));
  EXPECT_EQ(board.list()[0].summary, "after");
}

TEST(TempFile, NamesNeverRepeatAndLiveInAPrivateFolder) {
  const TempFile first = TempFile::make("mix.wav").value();
  const TempFile second = TempFile::make("other").value();
  const std::string a = first.path().filename().string();
  const std::string b = second.path().filename().string();
  const std::string prefix = "harmalux-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(a.starts_with(prefix) && a.ends_with("-mix.wav")) << a;
  // stoull stops at the dash after the digits, so "12-mix.wav" reads as 12. The assertion above
  // makes sure the prefix is there before it is cut off.
  const auto number = std::stoull(a.substr(prefix.size()));
  // The number goes up by one with each name made in this process, so this holds only while
  // nothing else makes one between the two calls.
  EXPECT_EQ(b, prefix + std::to_string(number + 1) + "-other");

  struct stat folder {};
  ASSERT_EQ(::stat(first.path().parent_path().c_str(), &folder), 0);
  // The mask leaves the permission bits without the file type. 0700 keeps other users from listing
  // the folder or planting names in it.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(first.path().parent_path().filename().string().rfind("harmalux-", 0), 0u);
}

TEST(TempFile, CreatesOnlyNewFilesAndRemovesThemWhenItGoes) {
  // Declared outside the block so that the path can be checked after the TempFile has been
  // destroyed.
  std::filesystem::path kept;
  {
    // make only chooses a name; the file appears with write. That is why the link further down can
    // be created at a path already handed out.
    const TempFile file = TempFile::make("mix.wav").value();
    kept = file.path();
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(file.write(bytes));
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(file.write(bytes));  // a second creation finds the file there
  }
  EXPECT_FALSE(std::filesystem::exists(kept));

  // A link planted at the name is never followed.
  const TempFile planted = TempFile::make("planted").value();
  const auto victim = harmalux::testing::scratch_dir("temp-file") / "victim";
  harmalux::testing::write_bytes(victim, {9});
  std::filesystem::create_symlink(victim, planted.path());
  // The name is taken by the link, so the write has to fail. Opening it in the ordinary way would
  // have followed the link and replaced the victim's single byte.
  EXPECT_FALSE(planted.write(std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(harmalux::testing::read_bytes(victim), std::vector<std::uint8_t>{9});

  const TempFile folder = TempFile::make("stems").value();
  ASSERT_TRUE(folder.make_dir());
  EXPECT_FALSE(folder.make_dir());  // an existing folder is refused
  // std::filesystem::remove deletes a folder only when it is empty, which this one is.
  std::filesystem::remove(folder.path());
}

}  // namespace
