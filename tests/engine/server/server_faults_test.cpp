// The server under real load and with hostile frames, over real sockets: jobs that never end, work
// that throws, frames that are no objects or very large, names that are no UTF-8, and what reaches
// the log.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "http_stand_in.h"
#include "server_rig.h"

namespace native_engine::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A site that takes every connection and answers none until the test ends.
class SilentSite {
 public:
  SilentSite()
      : http_([this](const harmalux::testing::HttpRequest&) {
          std::unique_lock lock(mutex_);
          ++waiting_;
          changed_.notify_all();
          changed_.wait(lock, [this] { return released_; });
          return harmalux::testing::HttpReply{};
        }) {}
  ~SilentSite() { release(); }

  void release() {
    const std::scoped_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_for(int requests) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= requests; });
  }
  std::string base() const { return http_.base(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
  harmalux::testing::HttpStandIn http_;
};

std::string mix_job(const std::string& id, const std::string& site) {
  return fmt::format(R"({{"type":"runJob","job":{{"id":"{0}","kind":"mix","uploadUrl":"{1}/u","progressUrl":"{1}/p",)"
                     R"("finishUrl":"{1}/f","failUrl":"{1}/x"}}}})",
                     id, site);
}

// Jobs run on threads of their own: eight jobs stuck on a silent site leave every other page its
// blocking requests, its notes and its rebuilds.
TEST_F(ServerRig, JobsThatNeverEndHoldOnlyTheirOwnThreads) {
  SilentSite site;
  origins.push_back(site.base());
  start();
  auto jobs = page(site.base());
  for (int i = 0; i < 8; ++i) {
    jobs->send_text(mix_job(fmt::format("j{}", i), site.base()));
    ASSERT_TRUE(jobs->read_type("job"));
  }
  ASSERT_TRUE(site.wait_for(8)) << "every job waits on the site";

  auto other = page();
  const std::uint64_t notes = shared->notes_count();
  const std::uint64_t generation = probe().generation();
  other->send_text(R"({"type":"pluginState","key":"nothing"})");
  other->send_text(R"({"type":"noteOn","pitch":60,"velocity":100})");
  other->send_text(R"({"type":"setProject","project":{"lanes":[{"id":"a","gain":1,"pan":0,"mute":false,"solo":false}]}})");
  // The site stays silent far longer than these limits.
  auto answer = other->read_type("error", 3000ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(member(*answer, "message"), R"("No plugin nothing in the project")");
  EXPECT_TRUE(wait_until([&] { return shared->notes_count() == notes + 1; }, HANG_LIMIT));
  EXPECT_TRUE(wait_until([&] { return probe().generation() > generation; }, HANG_LIMIT));
  site.release();
}

// A request whose work throws is answered with its failure; the page, its later requests and the
// engine go on.
TEST_F(ServerRig, WorkThatThrowsFailsItsRequestOnly) {
  std::atomic<int> uploads{0};
  ServeOptions options;
  options.upload_slots = 1;
  options.soundfont_upload = [&](state::Shared&, std::vector<std::uint8_t>) {
    ++uploads;
    throw std::runtime_error("the upload broke");
  };
  start(std::move(options));
  shared->set_window_opener([](std::shared_ptr<plugins::PluginControl>, std::string) {
    throw std::runtime_error("no window today");
  });
  probe().add_control("p", nullptr);
  probe().set_player_builder([](const project::ProjectSpec&, const media::MediaLibrary&, const synth::SharedSoundFont&,
                                std::uint32_t, const project::Routing&) -> project::ProjectPlayer {
    throw std::runtime_error("no player today");
  });
  auto client = page();
  client->send_text(R"({"type":"openPluginWindow","key":"p","title":"Synth"})");
  EXPECT_EQ(member(*client->read_type("error"), "message"), R"("The engine could not do that: no window today")");

  // The one upload slot comes back after a throw: the second upload runs too.
  client->send_binary({1, 2, 3});
  client->send_binary({4, 5, 6});
  EXPECT_TRUE(wait_until([&] { return uploads.load() == 2; }, HANG_LIMIT));

  // A build that throws leaves later builds possible.
  const std::string project = R"({"type":"setProject","project":{"lanes":[]}})";
  client->send_text(project);
  ASSERT_TRUE(wait_until([&] { return probe().generation() == 1 && !probe().rebuilding(); }, HANG_LIMIT));
  client->send_text(project);
  EXPECT_TRUE(wait_until([&] { return probe().generation() == 2; }, HANG_LIMIT));

  client->send_text(R"({"type":"setPreset","name":"x"})");
  EXPECT_EQ(member(*client->read_type("error"), "message"), R"("No preset \"x\"")");
}

// A job whose runner throws ends "failed" for every page, with the reason.
TEST_F(ServerRig, AJobThatThrowsEndsFailed) {
  harmalux::testing::HttpStandIn site([](const harmalux::testing::HttpRequest&) { return harmalux::testing::HttpReply{}; });
  origins.push_back(site.base());
  start();
  probe().set_job_runner([](jobs::JobReporter&, const jobs::JobTicket&) -> jobs::JobEnd {
    throw std::runtime_error("the runner broke");
  });
  auto sender = page(site.base());
  auto other = page();
  sender->send_text(mix_job("j1", site.base()));
  const auto ended = other->read_type("job");
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, R"j({"type":"job","id":"j1","state":"failed","error":"the job broke off inside the engine (the runner broke)"})j");
}

// Anything but an object is refused from its first part on: the page is answered before it has sent
// the rest, which is read and dropped, and the page's next message reads as usual.
TEST_F(ServerRig, ATextThatIsNoObjectIsRefusedAtOnce) {
  start();
  auto client = page();
  client->send_text_part("  [0,0,0,", false);
  const auto refused = client->read_type("error");
  ASSERT_TRUE(refused) << "answered before the message ends";
  EXPECT_EQ(member(*refused, "message"),
            R"("Not understood: invalid type: sequence, expected internally tagged enum ClientMessage at line 1 column 3")");
  client->send_text_part(std::string(3 << 20, '0') + "]", true);
  client->send_text(R"({"type":"setPreset","name":"x"})");
  EXPECT_EQ(member(*client->read_type("error"), "message"), R"("No preset \"x\"")");
}

// Names from other programs may be any bytes; every page still gets UTF-8 and stays connected.
TEST_F(ServerRig, NamesThatAreNoUtf8ReachPagesAsReplacementCharacters) {
  fake->add_device({{"Phones \xFF\xC3", "phones", true, false}, {2, 48000, std::nullopt}});
  start();
  auto client = PageClient::connect(server->port(), PAGE_ORIGIN);
  ASSERT_NE(client, nullptr);
  const auto hello = client->read();
  ASSERT_TRUE(hello) << "the page keeps its connection";
  EXPECT_THAT(member(hello->data, "outputDevices"), HasSubstr("\"Phones \xEF\xBF\xBD\xEF\xBF\xBD\""));
}

// What a page sent reaches the log without the query of any address it holds, wherever it stands
// (the reader's answer quotes the value in full), and without line breaks that would forge lines.
TEST_F(ServerRig, UnreadableFramesLogNoSecretAndNoLineOfTheirOwn) {
  start();
  auto client = page();
  ::testing::internal::CaptureStderr();
  client->send_text(
      R"({"type":"runJob","job":{"id":"j","kind":"mix","from":"https://store.example/take.wav?X-Amz-Signature=SECRET"}})");
  const auto answer = client->read_type("error");
  client->send_text("{\"type\":\"x\\n[server] forged\"}");
  const auto forged = client->read_type("error");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer && forged);
  EXPECT_THAT(logged, HasSubstr("https://store.example/take.wav"));
  EXPECT_THAT(logged, Not(HasSubstr("SECRET")));
  EXPECT_THAT(logged, Not(HasSubstr("\n[server] forged")));
  EXPECT_THAT(logged, HasSubstr("x\\n[server] forged"));
}

// A file that is no SoundFont reports why it does not load.
TEST_F(ServerRig, AnUploadThatIsNoSoundFontSaysItDoesNotLoad) {
  start();
  auto client = page();
  client->send_binary({1, 2, 3, 4, 5, 6, 7});
  std::string state;
  ASSERT_TRUE(wait_until([&] {
    auto hello = client->read_type("hello", 500ms);
    if (hello) state = member(*hello, "soundFont");
    return state.find("failed") != std::string::npos;
  }, 5000ms)) << state;
  EXPECT_EQ(state, R"({"state":"failed","message":"The SoundFont does not load: Not a SoundFont"})");
}

// A SoundFont larger than its own bound (below the message limit) is refused before it is read.
TEST_F(ServerRig, SoundFontsOverTheirBoundAreRefused) {
  std::atomic<int> installs{0};
  ServeOptions options;
  options.soundfont_bytes = std::size_t{1} << 20;
  options.soundfont_upload = [&](state::Shared&, std::vector<std::uint8_t>) { ++installs; };
  start(std::move(options));
  auto client = page();
  client->send_binary(std::vector<std::uint8_t>((1 << 20) + 1, 'R'));
  std::string state;
  ASSERT_TRUE(wait_until([&] {
    auto hello = client->read_type("hello", 500ms);
    if (hello) state = member(*hello, "soundFont");
    return state.find("failed") != std::string::npos;
  }, 5000ms)) << state;
  EXPECT_EQ(state, R"({"state":"failed","message":"The SoundFont is too large: at most 1 MiB"})");
  client->send_binary(std::vector<std::uint8_t>(1 << 20, 'R'));
  EXPECT_TRUE(wait_until([&] { return installs.load() == 1; }, HANG_LIMIT)) << "one at the bound is taken";
}

// A control whose state is given only once the test lets it.
class HeldControl : public plugins::PluginControl {
 public:
  std::vector<plugins::ParamInfo> params() override { return {}; }
  void set_param(std::uint32_t, float) override {}
  std::optional<std::vector<std::uint8_t>> state() override {
    std::unique_lock lock(mutex);
    asked = true;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
    return std::vector<std::uint8_t>{1};
  }
  std::expected<void, std::string> set_state(std::span<const std::uint8_t>) override { return {}; }
  void prepare_automation(std::uint32_t) override {}
  void release() {
    const std::scoped_lock lock(mutex);
    released = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool released = false;
};

// Texts over a megabyte are read and handled a few at a time: with one slot, a second page's large
// text waits while the first page's is handled; small texts never wait.
TEST_F(ServerRig, LargeTextsAreReadAFewAtATime) {
  ServeOptions options;
  options.large_text_slots = 1;
  start(std::move(options));
  auto control = std::make_shared<HeldControl>();
  probe().add_control("slow", control);
  auto first = page();
  auto second = page();
  auto small = page();
  const std::string pad = R"(,"pad":")" + std::string(1 << 20, 'x') + "\"}";
  first->send_text(R"({"type":"pluginState","key":"slow")" + pad);
  {
    std::unique_lock lock(control->mutex);
    ASSERT_TRUE(control->changed.wait_for(lock, std::chrono::seconds(5), [&] { return control->asked; }));
  }
  second->send_text(R"({"type":"setPreset","name":"y")" + pad);
  small->send_text(R"({"type":"setPreset","name":"z"})");
  EXPECT_EQ(member(*small->read_type("error"), "message"), R"("No preset \"z\"")");
  EXPECT_FALSE(second->read_type("error", 300ms)) << "the second large text waits for the slot";
  control->release();
  EXPECT_TRUE(first->read_type("pluginState"));
  EXPECT_EQ(member(*second->read_type("error"), "message"), R"("No preset \"y\"")");
}

// A page's requests are handled in the order it sent them: a note after a blocking request waits
// for it, off the server's threads.
TEST_F(ServerRig, APagesRequestsKeepTheirOrderAcrossBlockingOnes) {
  ServeOptions options;
  options.io_threads = 1;
  start(std::move(options));
  auto control = std::make_shared<HeldControl>();
  probe().add_control("slow", control);
  auto client = page();
  auto other = page();
  const std::uint64_t notes = shared->notes_count();
  client->send_text(R"({"type":"pluginState","key":"slow"})");
  client->send_text(R"({"type":"noteOn","pitch":60,"velocity":100})");
  {
    std::unique_lock lock(control->mutex);
    ASSERT_TRUE(control->changed.wait_for(lock, std::chrono::seconds(5), [&] { return control->asked; }));
  }
  ASSERT_TRUE(other->read_type("stats")) << "the server's thread is free";
  EXPECT_EQ(shared->notes_count(), notes) << "the note waits behind the blocking request";
  control->release();
  EXPECT_TRUE(client->read_type("pluginState"));
  EXPECT_TRUE(wait_until([&] { return shared->notes_count() == notes + 1; }, HANG_LIMIT));
}

}  // namespace
}  // namespace native_engine::server::testing
