// The server driven over real sockets: the origin check, "hello", answers, project ownership, stats,
// uploads, takes, many pages and pages that misbehave.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "server_rig.h"
#include "engine/input/wav_writer.h"
#include "engine/protocol/frames.h"

namespace native_engine::server::testing {
namespace {

using ::testing::HasSubstr;

std::vector<std::uint8_t> frame(std::string_view tag, std::string_view header, std::span<const std::uint8_t> payload,
                                std::optional<std::uint32_t> declared = std::nullopt) {
  std::vector<std::uint8_t> out(tag.begin(), tag.end());
  const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(header.size()));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> tone_wav() {
  std::vector<float> samples(2 * 4800, 0.25f);
  return *input::wav_24(samples, 48000);
}

TEST_F(ServerRig, OriginsAllowedAndRefused) {
  start();
  auto site = page("https://studio.harmalux.app");
  auto app = page("harmalux://localhost");
  EXPECT_NE(site, nullptr);
  EXPECT_NE(app, nullptr);
  struct Case {
    std::string header;
    std::string body;
  };
  const std::vector<Case> refused{
      {"Origin: https://evil.example\r\n", R"(Origin "https://evil.example" may not control the engine)"},
      {"", R"(Origin "" may not control the engine)"},
      {"Origin: https://a\"b\\c\r\n", R"(Origin "https://a\"b\\c" may not control the engine)"},
      {"Origin: https://studio.harmalux.app\xC3\xA9\r\n", R"(Origin "" may not control the engine)"},
  };
  for (const auto& c : refused) {
    const std::string answer = raw_upgrade(server->port(), c.header);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 403")) << c.header;
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n" + c.body)) << c.header;
  }
  EXPECT_EQ(PageClient::connect(server->port(), "https://evil.example"), nullptr);
  // Refused handshakes leave no trace in the registry.
  EXPECT_EQ(shared->pages().size(), 2u);
}

TEST_F(ServerRig, HelloMemberByMember) {
  start();
  auto client = PageClient::connect(server->port(), PAGE_ORIGIN, "Mozilla/5.0 (X11; Linux x86_64) Chrome/120 Safari/537");
  ASSERT_NE(client, nullptr);
  const std::string hello = client->read()->data;
  auto document = harmalux::json::parse(hello);
  ASSERT_TRUE(document);
  std::vector<std::string> keys;
  for (const auto& m : document->members()) keys.emplace_back(m.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("type", "version", "sampleRate", "bufferFrames", "bufferRange",
                                           "outputDevice", "outputDevices", "driver", "exclusiveOutput", "midiInputs",
                                           "midiBusy", "midiWaiting", "presets", "preset", "volume", "midiThrough",
                                           "instrument", "soundFont", "media", "project", "input", "inputDevices",
                                           "virtualMidi", "plugins", "jobs"));
  EXPECT_EQ(member(hello, "version"), R"("0.1.0")");
  EXPECT_EQ(member(hello, "sampleRate"), "48000");
  EXPECT_EQ(member(hello, "bufferFrames"), "256");
  EXPECT_EQ(member(hello, "bufferRange"), "[32,2048]");
  EXPECT_EQ(member(hello, "outputDevice"), R"("Speakers")");
  EXPECT_EQ(member(hello, "exclusiveOutput"), "null");
  EXPECT_EQ(member(hello, "preset"), R"("keys")");
  EXPECT_EQ(member(hello, "volume"), "0.8");
  EXPECT_EQ(member(hello, "instrument"), R"({"kind":"synth","preset":"keys"})");
  EXPECT_EQ(member(hello, "soundFont"), R"({"state":"missing"})");
  EXPECT_EQ(member(hello, "media"), R"({"ready":[],"loading":0,"failed":[]})");
  EXPECT_EQ(member(hello, "project"), "null");
  EXPECT_EQ(member(hello, "input"), "null");
  EXPECT_EQ(member(hello, "virtualMidi"), R"({"state":"off"})");
  EXPECT_EQ(member(hello, "jobs"), R"(["mix","page-mix","stems","render"])");
  const auto pages = shared->pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].site, "studio.harmalux.app");
  EXPECT_EQ(pages[0].browser, "Chrome on Linux");
}

TEST_F(ServerRig, AnswersStayWithTheirPage) {
  start();
  auto a = page();
  auto b = page();
  struct Case {
    std::string sent;
    std::string answer;
  };
  const std::vector<Case> cases{
      {R"({"type":"Stop"})", "Not understood: unknown variant `Stop`, expected one of "},
      {R"({"type":"setBuffer","frames":256.0})", "Not understood: invalid type: floating point `256.0`, expected u32"},
      {"{}", "Not understood: missing field `type` at line 1 column 2"},
      {R"({"type":"fetchTake","id":"take-9"})", "No take take-9"},
      {R"({"type":"setPreset","name":"organ"})", R"(No preset \"organ\")"},
      {R"({"type":"recordStart","lane":"a"})", "Open the audio input first"},
      {R"({"type":"openPluginWindow","key":"k","title":"t"})", "No plugin k in the project"},
      {R"({"type":"runJob","job":{"id":"j1","kind":"page-mix","uploadUrl":"https://s.harmalux.app/u","progressUrl":"https://s.harmalux.app/p","finishUrl":"https://s.harmalux.app/f","failUrl":"https://s.harmalux.app/x"}})", ""},
  };
  for (const auto& c : cases) {
    a->send_text(c.sent);
    auto reply = a->read_type(c.sent.find("runJob") != std::string::npos ? "job" : "error");
    ASSERT_TRUE(reply) << c.sent;
    if (!c.answer.empty()) {
      EXPECT_THAT(member(*reply, "message"), HasSubstr(c.answer)) << c.sent;
    }
  }
  // Nothing of those reached the other page, and both stay connected. Only what goes to every page
  // arrives: "stats", and a fresh "hello" when the engine changed (its plugin scan may end now).
  for (int stats = 0; stats < 3;) {
    auto frame = b->read(300ms);
    ASSERT_TRUE(frame);
    const std::string type = type_of(frame->data);
    EXPECT_TRUE(type == "stats" || type == "hello") << frame->data;
    if (type == "stats") ++stats;
  }
  // claimMidi, releaseMidi and recordStop get no answer.
  a->send_text(R"({"type":"claimMidi"})");
  a->send_text(R"({"type":"releaseMidi"})");
  a->send_text(R"({"type":"recordStop"})");
  a->send_text(R"({"type":"setPreset","name":"x"})");
  EXPECT_EQ(member(*a->read_type("error"), "message"), R"("No preset \"x\"")");
  EXPECT_EQ(shared->pages()[0].jobs, 1u);
}

// Refused tickets: the kind is judged before the site, both exactly; the answer goes to the sender
// alone, and every ticket counts for its page.
TEST_F(ServerRig, RefusedJobsGetTheirTextsAndCount) {
  start();
  auto a = page();
  auto b = page();
  const std::string own = PAGE_ORIGIN;
  const std::string kind_text = R"(This Harmalux app cannot do \"{}\" jobs yet.)";
  const std::string site_text = "The job reports to another site than the page.";
  struct Case {
    std::string kind;
    std::string site;
    std::string render;  // the "renderUrl" member, when any
    std::string error;
  };
  const std::vector<Case> cases{
      {"page-mix", own, "", fmt::format(fmt::runtime(kind_text), "page-mix")},
      {"video", "https://evil.example", "", fmt::format(fmt::runtime(kind_text), "video")},
      {"Mix", own, "", fmt::format(fmt::runtime(kind_text), "Mix")},
      {"mix", "https://evil.example", "", site_text},
      {"stems", own + ".evil.example", "", site_text},
      {"render", own, R"(,"renderUrl":"https://evil.example/r")", site_text},
      {"separate", "https://studio.harmalux.ap", "", site_text},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    a->send_text(fmt::format(
        R"({{"type":"runJob","job":{{"id":"j{0}","kind":"{1}","uploadUrl":"https://store.example/u","progressUrl":"{2}/p",)"
        R"("finishUrl":"{2}/f","failUrl":"{2}/x"{3}}}}})",
        i, c.kind, c.site, c.render));
    auto reply = a->read_type("job");
    ASSERT_TRUE(reply) << c.kind;
    EXPECT_EQ(*reply, fmt::format(R"({{"type":"job","id":"j{}","state":"failed","error":"{}"}})", i, c.error));
  }
  EXPECT_FALSE(b->read_type("job", 300ms));
  const auto list = shared->pages();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].jobs, cases.size());
  EXPECT_EQ(list[1].jobs, 0u);
  EXPECT_TRUE(shared->job_list().empty()) << "no refused job reached the board";
}

TEST_F(ServerRig, OwnershipPassesAndIsTaken) {
  start();
  auto a = page();
  auto b = page();
  const std::string project = R"({"type":"setProject","project":{"lanes":[{"id":"l1","gain":1,"pan":0,"mute":false,"solo":false}],"buses":[]}})";
  a->send_text(project);
  ASSERT_TRUE(wait_until([&] { return shared->owning_page() == 1; }, HANG_LIMIT)) << *a->read_type("error");
  b->send_text(project);
  ASSERT_TRUE(a->read_type("projectTaken"));
  EXPECT_EQ(shared->owning_page(), 2u);
  // The old owner's stop and clear are dropped silently.
  a->send_text(R"({"type":"stop"})");
  a->send_text(R"({"type":"clearProject"})");
  a->send_text(R"({"type":"play","from":0})");
  ASSERT_TRUE(b->read_type("projectTaken"));
  EXPECT_EQ(shared->owning_page(), 1u);
  EXPECT_TRUE(shared->project_lanes().has_value());
  EXPECT_FALSE(a->read_type("projectTaken", 300ms));
  // The owner leaves: the project stops and is cleared for everyone.
  a->close();
  a.reset();
  ASSERT_TRUE(wait_until([&] { return shared->owning_page() == 0; }, HANG_LIMIT));
  ASSERT_TRUE(wait_until([&] { return !shared->project_lanes().has_value(); }, HANG_LIMIT));
  ASSERT_TRUE(wait_until([&] { return shared->pages().size() == 1; }, HANG_LIMIT));
  EXPECT_TRUE(shared->pages()[0].plays_project);
}

TEST_F(ServerRig, StatsEveryHundredMilliseconds) {
  start();
  auto client = page();
  ASSERT_TRUE(client->read_type("stats"));
  const auto begin = std::chrono::steady_clock::now();
  std::string last;
  for (int i = 0; i < 10; ++i) {
    auto stats = client->read_type("stats", 1000ms);
    ASSERT_TRUE(stats);
    last = *stats;
  }
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GT(took, 850ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_THAT(last, ::testing::MatchesRegex(
                        R"(\{"type":"stats","voices":0,"cpuLoad":[^,]+,"outputLatencyMs":[^,]+,"noteLatency":\{"lastMs":0.0,"avgMs":0.0,"maxMs":0.0,"count":0\},"xruns":[0-9]+,"position":0.0,"playing":false,"inputPeak":0.0\})"));
}

TEST_F(ServerRig, ClipUploadMovesThroughItsStates) {
  start();
  auto client = page();
  const auto wav = tone_wav();
  client->send_binary(frame("CLIP", R"({"key":"k1","name":"a.wav"})", wav));
  const std::vector<std::uint8_t> noise(1000, 7);
  client->send_binary(frame("CLIP", R"({"key":"bad","name":"b.wav"})", noise));
  // Unreadable headers and short frames are ignored without a trace.
  client->send_binary(frame("CLIP", R"({"key":"nameless"})", wav));
  client->send_binary(frame("CLIP", R"(["listed","l.wav"])", wav));
  client->send_binary(frame("CLIP", R"({"key":"x","name":"x.wav"} 1)", wav));
  client->send_binary(frame("CLIP", "", wav));
  client->send_binary(frame("CLIP", R"({"key":"far","name":"f.wav"})", wav, 0xFFFFFFFFu));
  std::string media;
  ASSERT_TRUE(wait_until([&] {
    auto hello = client->read_type("hello", 500ms);
    if (hello) media = member(*hello, "media");
    return media.find("\"k1\"") != std::string::npos && media.find("\"bad\"") != std::string::npos;
  }, 5000ms)) << media;
  EXPECT_THAT(media, ::testing::StartsWith(R"({"ready":["k1"],"loading":0,"failed":[{"key":"bad","message":")"));
  EXPECT_EQ(media.find("nameless"), std::string::npos);
  EXPECT_EQ(media.find("listed"), std::string::npos);
  EXPECT_EQ(media.find("far"), std::string::npos);
  EXPECT_NE(probe().media().get("k1"), nullptr);
}

TEST_F(ServerRig, SoundFontUploadsReachTheInstaller) {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> installed;
  ServeOptions options;
  options.soundfont_upload = [&](state::Shared&, std::vector<std::uint8_t> bytes) {
    const std::scoped_lock lock(mutex);
    installed.push_back(std::move(bytes));
  };
  start(std::move(options));
  auto client = page();
  const std::vector<std::uint8_t> bank{'R', 'I', 'F', 'F', 1, 2, 3, 4, 's', 'f', 'b', 'k'};
  client->send_binary(frame("SFNT", R"({"anything":true})", bank));
  client->send_binary(bank);
  client->send_binary({1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(wait_until([&] {
    const std::scoped_lock lock(mutex);
    return installed.size() == 3;
  }, 3000ms));
  // Uploads run side by side on the blocking pool: they may finish in any order.
  const std::scoped_lock lock(mutex);
  EXPECT_THAT(installed, ::testing::UnorderedElementsAre(bank, bank, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(ServerRig, RecordStopAndFetchTheTake) {
  fake->set_input_signal({0.5f, -0.5f});
  start();
  auto client = page();
  client->send_text(R"({"type":"openInput"})");
  ASSERT_TRUE(wait_until([&] { return shared->input_view().device.has_value(); }, HANG_LIMIT));
  client->send_text(R"({"type":"recordStart","lane":"vox","free":true})");
  ASSERT_TRUE(wait_until([&] { return shared->input_view().recording; }, HANG_LIMIT));
  for (int i = 0; i < 20; ++i) {
    fake->advance(4);
    std::this_thread::sleep_for(5ms);
  }
  client->send_text(R"({"type":"recordStop"})");
  auto take = client->read_type("take");
  ASSERT_TRUE(take);
  EXPECT_EQ(member(*take, "id"), R"("take-1")");
  EXPECT_EQ(member(*take, "lane"), R"("vox")");
  EXPECT_EQ(member(*take, "start"), "0.0");
  EXPECT_EQ(member(*take, "sampleRate"), "48000");
  const std::uint64_t frames = std::stoull(member(*take, "frames"));
  EXPECT_GT(frames, 0u);

  client->send_text(R"({"type":"fetchTake","id":"take-1"})");
  std::optional<Frame> got;
  while ((got = client->read()) && got->text) {
  }
  ASSERT_TRUE(got);
  const std::string header = R"({"id":"take-1"})";
  ASSERT_GT(got->data.size(), 8 + header.size() + 44);
  EXPECT_EQ(got->data.substr(0, 4), "TAKE");
  EXPECT_EQ(got->data.substr(4, 4), std::string("\x0F\0\0\0", 4));
  EXPECT_EQ(got->data.substr(8, header.size()), header);
  EXPECT_EQ(got->data.substr(8 + header.size(), 4), "RIFF");
  EXPECT_EQ(got->data.size() - 8 - header.size() - 44, frames * 6);
  client->send_text(R"({"type":"fetchTake","id":"take-1"})");
  EXPECT_EQ(member(*client->read_type("error"), "message"), R"("No take take-1")");
}

TEST_F(ServerRig, FiftyPagesAtOnce) {
  start();
  std::vector<std::unique_ptr<PageClient>> pages;
  for (int i = 0; i < 50; ++i) pages.push_back(page());
  for (auto& p : pages) ASSERT_TRUE(p->read_type("stats"));
  const auto list = shared->pages();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().id, 1u);
  EXPECT_EQ(list.back().id, 50u);
}

// A page that never reads loses the oldest broadcasts; the others get everything, on time.
TEST_F(ServerRig, APageThatStopsReadingCostsOnlyItself) {
  start();
  auto slow = page();
  auto fast = page();
  // Rounds of 400 (under the channel's 512), until the slow page's socket is long full.
  constexpr int rounds = 10;
  constexpr int round = 400;
  constexpr int burst = rounds * round;
  const std::string padding(4000, 'x');
  int seen = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < round; ++i) shared->notify({protocol::ServerMessage::Error{fmt::format("{} {}", i, padding)}});
    while (seen < (r + 1) * round) {
      auto frame = fast->read(2000ms);
      ASSERT_TRUE(frame) << seen;
      if (type_of(frame->data) == "error") ++seen;
    }
  }
  ASSERT_TRUE(fast->read_type("stats", 500ms));
  // The slow page catches up from the oldest broadcast still held, without a notice.
  int slow_seen = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = slow->read(500ms);
    if (!frame) break;
    if (type_of(frame->data) == "error") ++slow_seen;
  }
  EXPECT_GT(slow_seen, 0);
  EXPECT_LT(slow_seen, burst);
}

// The frames to a page go out whole, whoever writes them: a pong the page asks for while a frame to
// it is partly out waits for that frame's end.
TEST_F(ServerRig, APongWaitsForTheFrameGoingOut) {
  start();
  auto slow = page();
  auto fast = page();
  // Far more than the slow page's socket holds, under the channel's 512 messages; each frame larger
  // than the socket takes in one write.
  constexpr int count = 100;
  const std::string padding(200000, 'x');
  for (int i = 0; i < count; ++i) shared->notify({protocol::ServerMessage::Error{fmt::format("{} {}", i, padding)}});
  for (int seen = 0; seen < count;) {
    auto frame = fast->read(2000ms);
    ASSERT_TRUE(frame) << seen;
    if (type_of(frame->data) == "error") ++seen;
  }
  // Every broadcast is out to the fast page: the slow page's writer is stuck in one of them.
  slow->ping("there?");
  int errors = 0;
  while (slow->pongs() == 0) {
    auto frame = slow->read(2000ms);
    ASSERT_TRUE(frame) << "after " << errors << " frames";  // a torn frame ends the connection
    if (type_of(frame->data) == "error") ++errors;
  }
  EXPECT_GT(errors, 0);
  EXPECT_EQ(slow->pongs(), 1);
  EXPECT_TRUE(slow->read_type("stats"));
}

TEST_F(ServerRig, MalformedFramesEndOnlyTheirConnection) {
  start();
  auto good = page();
  {
    auto bad = page();
    bad->send_text(std::string("{\"type\":\"stop\"}\xFF", 16));  // not UTF-8: a protocol error
    EXPECT_FALSE(bad->read_type("never", 1000ms));
  }
  ASSERT_TRUE(wait_until([&] { return shared->pages().size() == 1; }, HANG_LIMIT));
  good->send_text("{\"a\":" + std::string(200000, '['));
  EXPECT_THAT(member(*good->read_type("error"), "message"), HasSubstr("recursion limit exceeded"));
  EXPECT_TRUE(good->read_type("stats"));
}

// A handshake that never comes is dropped after the limit; serving goes on.
TEST_F(ServerRig, SilentConnectionsAreDroppedAtTheHandshakeLimit) {
  ServeOptions options;
  options.handshake_limit = 300ms;
  start(std::move(options));
  const auto begin = std::chrono::steady_clock::now();
  const std::string answer = raw_upgrade_silent(server->port());
  EXPECT_EQ(answer, "");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2000ms);
  EXPECT_NE(page(), nullptr);
}

// Uploads run a few at a time, however many frames arrive.
TEST_F(ServerRig, UploadsRunAFewAtATime) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  ServeOptions options;
  options.upload_slots = 2;
  options.soundfont_upload = [&](state::Shared&, std::vector<std::uint8_t>) {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(50ms);
    --running;
    ++done;
  };
  start(std::move(options));
  auto a = page();
  auto b = page();
  for (int i = 0; i < 6; ++i) {
    a->send_binary({1, 2, 3, 4, 5, 6, 7, 8, 9});
    b->send_binary({1, 2, 3, 4, 5, 6, 7, 8, 9});
  }
  ASSERT_TRUE(wait_until([&] { return done.load() == 12; }, HANG_LIMIT));
  EXPECT_EQ(most.load(), 2);
}

// Requests that wait on something slow run off the I/O threads: other pages keep their stats.
TEST_F(ServerRig, ABlockingRequestDoesNotStallOtherPages) {
  ServeOptions options;
  options.io_threads = 1;
  start(std::move(options));
  // The window opener holds its request until the other page has had its stats.
  std::atomic<bool> entered{false};
  std::atomic<bool> gate{false};
  std::atomic<bool> opened{false};
  shared->set_window_opener([&](std::shared_ptr<plugins::PluginControl>, std::string) {
    entered = true;
    wait_until([&] { return gate.load(); }, HANG_LIMIT);
    opened = true;
  });
  probe().add_control("p", nullptr);
  auto a = page();
  auto b = page();
  a->send_text(R"({"type":"openPluginWindow","key":"p","title":"Synth"})");
  ASSERT_TRUE(wait_until([&] { return entered.load(); }, HANG_LIMIT));
  bool served = true;
  for (int i = 0; i < 5 && served; ++i) served = b->read_type("stats").has_value();
  EXPECT_TRUE(served) << "the other page's stats stalled behind the blocking request";
  EXPECT_FALSE(opened.load());
  gate = true;
  ASSERT_TRUE(wait_until([&] { return opened.load(); }, HANG_LIMIT));
}

// Runs in a child process: it starves the whole process of descriptors, so that accepting fails with
// EMFILE while a page waits, then gives them back. Exits 0 once a page connects afterwards.
class AcceptingOutOfDescriptors : public ServerRig {
 protected:
  void starve_then_connect() {
    start();
    if (!server) std::_Exit(2);
    const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    rlimit low = original;
    low.rlim_cur = std::min<rlim_t>(64, original.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> taken;
    for (int fd = 0; (fd = ::dup(waiting)) >= 0;) taken.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection; the server's accept has no descriptor to give it.
    if (::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::_Exit(3);
    std::this_thread::sleep_for(350ms);
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original);
    auto client = PageClient::connect(server->port(), PAGE_ORIGIN);
    const bool greeted = client && client->read() && server != nullptr;
    std::fflush(stderr);
    std::_Exit(greeted ? 0 : 4);
  }
};

TEST_F(AcceptingOutOfDescriptors, ServingGoesOnOnceDescriptorsAreBack) {
#if defined(__SANITIZE_ADDRESS__)
  // Starved of descriptors, the sanitizer build reports a bad object inside Asio's scheduler before
  // any of our code runs again; the release build runs this test.
  GTEST_SKIP() << "runs in the release build";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(starve_then_connect(), ::testing::ExitedWithCode(0),
              "accepting a page failed · Too many open files; trying again");
}

}  // namespace
}  // namespace native_engine::server::testing
