// The render page session against the stand-in browser: finding the browser, the arguments and
// the page's address, the wait for the page with its texts, who may connect, the messages as the
// jobs read them, and the browser with its helpers ended before the job's folder goes.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "engine/jobs/render_page_browser.h"
#include "engine/jobs/render_page_session.h"
#include "engine/jobs/temp_dir.h"
#include "page_stand_in.h"

namespace {

using namespace native_engine::jobs;
using namespace std::chrono_literals;
using page_stand_in::StandInBrowser;

const std::string RENDER_URL = "http://127.0.0.1:9/render?job=j";
const SessionTiming QUICK{1500ms, 20ms, 700ms};

std::expected<PageSession, std::string> open_page(const TempDir& folder, const SessionTiming& timing = QUICK) {
  return PageSession::open(*chrome_path(), RENDER_URL, folder.path(), timing);
}

TEST(RenderPageBrowser, IsTheNamedProgramOrTheFirstBrowserOnThePath) {
  const auto dir = harmalux::testing::scratch_dir("browser-path");
  auto make_program = [&](const std::string& folder, const std::string& name) {
    std::filesystem::create_directories(dir / folder);
    const auto path = dir / folder / name;
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const auto brave = make_program("a", "brave-browser");
  const auto chrome = make_program("b", "google-chrome");
  const auto chromium = make_program("b", "chromium");
  const std::string path = (dir / "a").string() + ":" + (dir / "b").string();

  harmalux::testing::ScopedEnv env;
  env.set("PATH", path);
  env.unset("HARMALUX_CHROME");
  // The browser order goes before the folder order.
  EXPECT_EQ(chrome_path(), chrome);
  std::filesystem::remove(chrome);
  EXPECT_EQ(chrome_path(), chromium);
  env.set("HARMALUX_CHROME", brave.string());
  EXPECT_EQ(chrome_path(), brave);
  // A named program that is not there means no browser, whatever else is installed.
  env.set("HARMALUX_CHROME", (dir / "missing").string());
  EXPECT_EQ(chrome_path(), std::nullopt);
  env.unset("HARMALUX_CHROME");
  env.set("PATH", (dir / "nowhere").string());
  EXPECT_EQ(chrome_path(), std::nullopt);
}

TEST(RenderPageBrowser, PageAddressAddsTheSocketToTheQuery) {
  EXPECT_EQ(page_address("https://harmalux.app/render?job=7", 4100), "https://harmalux.app/render?job=7&ws=ws://127.0.0.1:4100");
  EXPECT_EQ(page_address("https://harmalux.app/render", 4100), "https://harmalux.app/render?ws=ws://127.0.0.1:4100");
}

TEST(RenderPageBrowser, OriginIsWhatABrowserSends) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://harmalux.app/render?x=1", "https://harmalux.app"},
      {"HTTPS://Harmalux.App:443/render", "https://harmalux.app"},
      {"http://127.0.0.1:8080/r#x", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:80?x", "http://127.0.0.1"},
      {"https://[::1]:9000/r", "https://[::1]:9000"},
      {"no scheme", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(RenderPageSession, StartsTheBrowserHeadlessOnThePageWithAProfileInTheJobsFolder) {
  StandInBrowser browser("arguments", "connect\n");
  TempDir folder = TempDir::make("page").value();
  auto session = open_page(folder);
  ASSERT_TRUE(session) << session.error();
  const auto arguments = browser.arguments();
  ASSERT_EQ(arguments.size(), 14u);
  EXPECT_EQ(arguments[0], "--headless=new");
  EXPECT_EQ(arguments[1], "--user-data-dir=" + (folder.path() / "profile").string());
  EXPECT_EQ(arguments[12], "--disable-features=LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets");
  EXPECT_TRUE(arguments[13].starts_with(RENDER_URL + "&ws=ws://127.0.0.1:")) << arguments[13];
  // The job's folder is private.
  struct stat info {};
  ASSERT_EQ(::stat(folder.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(RenderPageSession, OpeningFailsWithTheDesignedTexts) {
  struct Case {
    std::string name;
    std::string script;
    std::string error;
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds within;
  };
  // A browser that exits ends the wait long before a deadline no loaded machine reaches; the others
  // end at their short deadline, well before the bound that tells a hang.
  const std::vector<Case> cases{
      {"exits", "exit 0\n", "the hidden browser closed before the render started", 120000ms, 60000ms},
      {"silent", "hang\n", "the render page did not start (the project may not load in the hidden browser)",
       QUICK.connect_deadline, 60000ms},
      // Only the render page's own origin is let in; others are refused and the wait goes on.
      {"foreign", "knock https://evil.example\nknock -\nhang\n",
       "the render page did not start (the project may not load in the hidden browser)", QUICK.connect_deadline,
       60000ms},
  };
  for (const auto& c : cases) {
    StandInBrowser browser(c.name, c.script);
    TempDir folder = TempDir::make("page").value();
    const auto started = std::chrono::steady_clock::now();
    auto session = open_page(folder, {c.deadline, QUICK.poll, QUICK.read_timeout});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error(), c.error) << c.name;
    EXPECT_LT(took, c.within) << c.name;
    EXPECT_EQ(page_stand_in::unreaped_children(), 0) << c.name;
  }
  harmalux::testing::ScopedEnv env;
  env.set("HARMALUX_CHROME", "/dev/null");
  TempDir folder = TempDir::make("page").value();
  auto session = PageSession::open("/dev/null", RENDER_URL, folder.path(), QUICK);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().starts_with("the hidden browser did not start (")) << session.error();
}

TEST(RenderPageSession, ThePageGetsInAfterAForeignPeerWasRefused) {
  StandInBrowser browser("knock-then-page", "knock https://evil.example\nconnect\ntext {\"type\":\"end\"}\n");
  TempDir folder = TempDir::make("page").value();
  auto session = open_page(folder);
  ASSERT_TRUE(session) << session.error();
  auto message = session->next("the mix");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->text(), R"({"type":"end"})");
}

// Other local programs on the port before the page (one that stays silent, one that sends what is
// no HTTP, a port scan, others of another origin or none): each is turned away without holding up
// the wait, and the page still gets in.
TEST(RenderPageSession, ThePageGetsInPastPeersThatAreNotIt) {
  StandInBrowser browser("peers", "peer silent\npeer garbage\npeer scan\nknock https://evil.example\nknock -\n"
                                  "connect\ntext {\"type\":\"end\"}\n");
  TempDir folder = TempDir::make("page").value();
  auto session = open_page(folder, {std::chrono::seconds(60), 20ms, 700ms});
  ASSERT_TRUE(session) << session.error();
  auto message = session->next("the mix");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->text(), R"({"type":"end"})");
}

// A silent peer holds its handshake no longer than the wait for the page: the deadline still ends
// the wait, however long a page may later stay silent.
TEST(RenderPageSession, ASilentPeerDoesNotStretchTheWait) {
  StandInBrowser browser("silent-peer", "peer silent\nhang\n");
  TempDir folder = TempDir::make("page").value();
  const auto started = std::chrono::steady_clock::now();
  auto session = open_page(folder, {1500ms, 20ms, std::chrono::seconds(120)});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "the render page did not start (the project may not load in the hidden browser)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(RenderPageSession, AQuarterGigabyteArrivesAsOneMessage) {
  StandInBrowser browser("big", "connect\ntext {\"type\":\"audio\"}\nbinary 268435456\nclose\n");
  TempDir folder = TempDir::make("page").value();
  // Making the message takes the stand-in a while in a sanitizer build or on a loaded machine:
  // that is not what this test is about.
  auto session = open_page(folder, {QUICK.connect_deadline, QUICK.poll, 120000ms});
  ASSERT_TRUE(session) << session.error();
  auto first = session->next("the mix");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->kind, PageMessage::Kind::text);
  auto big = session->next("the mix");
  ASSERT_TRUE(big) << big.error();
  ASSERT_EQ(big->kind, PageMessage::Kind::binary);
  ASSERT_EQ(big->bytes.size(), 268435456u);
  EXPECT_EQ(big->bytes[268435455], static_cast<std::uint8_t>(268435455u * 7));
}

TEST(RenderPageSession, ReadsWholeMessagesUntilTheStreamEnds) {
  // A message that takes longer than the time-out to arrive, piece by piece (a second apart under a
  // time-out of 3.5 s, room for a loaded machine's late pieces), is no silence; pings never reach
  // the job; the closing frame ends the stream.
  StandInBrowser browser("messages", "connect\nping\ntrickle 5 1000\nping\ntext [1,2]\nclose\n");
  TempDir folder = TempDir::make("page").value();
  auto session = open_page(folder, {std::chrono::seconds(60), QUICK.poll, 3500ms});
  ASSERT_TRUE(session) << session.error();
  auto slow = session->next("the mix");
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->kind, PageMessage::Kind::binary);
  EXPECT_EQ(slow->bytes.size(), 5000u);
  auto array = session->next("the mix");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->text(), "[1,2]");
  auto closing = session->next("the mix");
  ASSERT_TRUE(closing) << closing.error();
  EXPECT_EQ(closing->kind, PageMessage::Kind::close);
}

TEST(RenderPageSession, ReadingFailsWithTheDesignedTexts) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"connect\n", "the render page stopped sending after frame 0"},
      {"connect\ndrop\n", "the render page closed the stream after frame 0 ("},
  };
  for (const auto& [script, error] : cases) {
    StandInBrowser browser("read-failure", script);
    TempDir folder = TempDir::make("page").value();
    auto session = open_page(folder);
    ASSERT_TRUE(session) << session.error();
    auto message = session->next("frame 0");
    ASSERT_FALSE(message) << script;
    EXPECT_TRUE(message.error().starts_with(error)) << message.error();
  }
}

TEST(RenderPageSession, PageTextNamesTheTypeOrFails) {
  struct Case {
    std::string text;
    std::expected<std::string, std::string> type;
  };
  const std::vector<Case> cases{
      {R"({"type":"progress","progress":50})", "progress"},
      {R"([1,2])", ""},
      {R"({"progress":1})", ""},
      {R"({"type":7})", ""},
      {R"({"type":"error","error":"the project has no lanes"})", std::unexpected("the render page failed: the project has no lanes")},
      {R"({"type":"error"})", std::unexpected("the render page failed: no reason given")},
      {R"({"type":"error","error":5})", std::unexpected("the render page failed: no reason given")},
      {R"({"type":)", std::unexpected("the render page sent nonsense (")},
  };
  for (const auto& c : cases) {
    auto read = page_text(c.text);
    if (c.type) {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(read->type, *c.type);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().starts_with(c.type.error())) << read.error();
    }
  }
}

TEST(RenderPageSession, StartHeaderReadsTheVideoFormat) {
  auto read = [](const std::string& text) {
    auto document = harmalux::json::parse(text);
    return harmalux::json::read_as<StartHeader>(*document);
  };
  const auto plain = read(R"({"type":"start","width":1280,"height":720,"fps":30})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->width, 1280u);
  EXPECT_EQ(plain->height, 720u);
  EXPECT_EQ(plain->fps, 30.0);
  EXPECT_EQ(plain->frames, 0u);
  EXPECT_FALSE(plain->audio);
  const auto full = read(R"({"type":"start","width":2,"height":2,"fps":29.97,"frames":9,"audio":true})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->fps, 29.97);
  EXPECT_EQ(full->frames, 9u);
  EXPECT_TRUE(full->audio);
  for (const std::string bad : {R"({"width":1280.5,"height":720,"fps":30})", R"({"width":-1,"height":720,"fps":30})",
                                R"({"width":1,"height":720,"fps":"30"})", R"({"width":1,"height":1,"fps":1,"frames":null})",
                                R"({"width":1,"fps":30})"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
}

TEST(RenderPageSession, EndingTheSessionEndsTheBrowserAndItsHelpersBeforeTheFolderGoes) {
  StandInBrowser browser("helpers", "helper\nhelper\nconnect\n");
  std::filesystem::path profile;
  {
    TempDir folder = TempDir::make("page").value();
    profile = folder.path() / "profile";
    {
      auto session = open_page(folder);
      ASSERT_TRUE(session) << session.error();
      std::filesystem::create_directories(profile);
      const auto until = std::chrono::steady_clock::now() + 2s;
      while (page_stand_in::live_processes_mentioning(profile.string()).size() < 3 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(page_stand_in::live_processes_mentioning(profile.string()).size(), 3u);
    }
    // The browser and both helpers are gone (the browser reaped) while the folder is still there.
    EXPECT_TRUE(page_stand_in::live_processes_mentioning(profile.string()).empty());
    EXPECT_EQ(page_stand_in::unreaped_children(), 0);
    EXPECT_TRUE(std::filesystem::exists(profile));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(profile.parent_path()));
}

}  // namespace
