// The server with the real engine on the private PulseAudio server: a page's project is heard on a
// sink of its own, and a page's mix job is rendered, uploaded to a stand-in site and announced.

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "server_rig.h"
#include "platform/audio/pulse_host.h"
#include "tests/engine/jobs/stand_in_site.h"
#include "tests/engine/audio/pulse_tone.h"

namespace native_engine::server::testing {
namespace {

using harmalux::testing::HttpReply;
using harmalux::testing::HttpRequest;
using harmalux::testing::HttpStandIn;
using harmalux::testing::median_pitch;
using harmalux::testing::OwnSink;

constexpr double RATE = 48000.0;

// One lane of the "keys" preset holding A4 (440 Hz) from 0 to `seconds`.
std::string set_project(double seconds) {
  return fmt::format(
      R"({{"type":"setProject","project":{{"lanes":[{{"id":"keys","gain":1,"pan":0,"mute":false,"solo":false,)"
      R"("instrument":{{"kind":"synth","preset":"keys"}},"notes":[{{"on":0,"off":{},"pitch":69,"velocity":100}}]}}]}}}})",
      seconds);
}

// The left channel of a TAKE frame's 24-bit stereo WAV, after its header.
std::vector<float> left_of_take(const std::string& frame, std::size_t header) {
  std::vector<float> left;
  const std::size_t start = 8 + header + 44;
  for (std::size_t at = start; at + 6 <= frame.size(); at += 6) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[at + i])); };
    const auto value = static_cast<std::int32_t>((byte(0) << 8) | (byte(1) << 16) | (byte(2) << 24)) >> 8;
    left.push_back(static_cast<float>(value) / 8388608.0f);
  }
  return left;
}

class ServerOnPulse : public ServerRig {
 protected:
  void SetUp() override {
    ServerRig::SetUp();
    env.set("JACK_DEFAULT_SERVER", "harmalux-no-such-server");
    host = platform::make_pulse_host();
    origins = {site.base(), PAGE_ORIGIN};
  }

  bool has_player() { return probe().player_lanes() && probe().callbacks() > 0; }

  // Storage takes the upload, the site its reports and hands out the link to the result.
  HttpStandIn site{[](const HttpRequest& r) {
    if (r.method == "GET") return HttpReply{200, R"({"itemPath":"/songs/mix-1"})", {}, false, false};
    return HttpReply{r.method == "PUT" ? 200 : 204, {}, {}, false, false};
  }};
};

// A page plays into its own sink, records that sink's monitor and fetches the take: the project's
// note is in it at its pitch.
TEST_F(ServerOnPulse, APagesProjectIsHeardAtItsPitch) {
  OwnSink sink("harmalux_server_tone");
  start();
  auto client = page(site.base());
  ASSERT_NE(client, nullptr);
  client->send_text(fmt::format(R"({{"type":"setOutputDevice","name":"{}"}})", sink.name));
  ASSERT_TRUE(wait_until([&] { return shared->output_info().device == sink.name; }, HANG_LIMIT))
      << shared->output_info().device;
  client->send_text(fmt::format(R"({{"type":"openInput","device":"Monitor of {}"}})", sink.name));
  ASSERT_TRUE(wait_until([&] { return shared->input_view().device.has_value(); }, HANG_LIMIT));

  client->send_text(set_project(4.0));
  ASSERT_TRUE(wait_until([&] { return has_player(); }, HANG_LIMIT));
  client->send_text(R"({"type":"recordStart","lane":"keys","free":true})");
  ASSERT_TRUE(wait_until([&] { return shared->input_view().recording; }, HANG_LIMIT));
  client->send_text(R"({"type":"play","from":0})");
  std::this_thread::sleep_for(2500ms);
  client->send_text(R"({"type":"recordStop"})");
  auto take = client->read_type("take", 5000ms);
  ASSERT_TRUE(take);
  const std::string id = member(*take, "id");
  client->send_text(fmt::format(R"({{"type":"fetchTake","id":{}}})", id));
  std::optional<Frame> got;
  while ((got = client->read()) && got->text) {
  }
  ASSERT_TRUE(got);
  const std::string header = fmt::format(R"({{"id":{}}})", id);
  ASSERT_EQ(got->data.substr(0, 4), "TAKE");

  const std::vector<float> left = left_of_take(got->data, header.size());
  const auto onset = std::ranges::find_if(left, [](float v) { return std::fabs(v) > 0.01f; });
  ASSERT_NE(onset, left.end()) << "the take is silent";
  // The attack is left out; a second of the held note is measured.
  const auto held_from = static_cast<std::size_t>(onset - left.begin()) + static_cast<std::size_t>(RATE * 0.2);
  ASSERT_GT(left.size(), held_from + static_cast<std::size_t>(RATE)) << "the note came too late";
  const std::vector<float> held(left.begin() + static_cast<long>(held_from), left.end());
  EXPECT_NEAR(median_pitch(held, RATE), 440.0, 2.0);
}

// A page's mix job: "accepted" to that page alone, the mix reaches storage, and every page hears
// that it is done.
TEST_F(ServerOnPulse, AMixJobIsAcceptedRenderedUploadedAndAnnounced) {
  start();
  auto a = page(site.base());
  auto b = page(site.base());
  ASSERT_TRUE(a && b);
  a->send_text(set_project(0.5));
  ASSERT_TRUE(wait_until([&] { return shared->project_lanes().has_value(); }, HANG_LIMIT));
  const std::string base = site.base();
  a->send_text(fmt::format(
      R"({{"type":"runJob","job":{{"id":"mix-1","kind":"mix","from":0,"to":1,"tailSeconds":0,)"
      R"("uploadUrl":"{0}/storage/mix-1.wav?signature=SECRET","progressUrl":"{0}/~/jobs/mix-1/progress",)"
      R"("finishUrl":"{0}/~/jobs/mix-1/finish","failUrl":"{0}/~/jobs/mix-1/fail"}}}})",
      base));
  auto accepted = a->read_type("job");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, R"({"type":"job","id":"mix-1","state":"accepted","error":null})");
  auto done_a = a->read_type("job", 10000ms);
  auto done_b = b->read_type("job", 10000ms);
  ASSERT_TRUE(done_a && done_b);
  EXPECT_EQ(*done_a, R"({"type":"job","id":"mix-1","state":"done","error":null})");
  EXPECT_EQ(*done_b, *done_a) << "the other page hears only the end";

  const auto puts = jobs_site::requests_to(site, "PUT", "/storage/mix-1.wav");
  ASSERT_EQ(puts.size(), 1u);
  const std::string& wav = puts[0].body;
  ASSERT_EQ(wav.size(), 44u + 48000u * 6u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_NE(wav.find_first_not_of('\0', 44), std::string::npos) << "the note is in the mix";
  EXPECT_EQ(jobs_site::requests_to(site, "POST", "/~/jobs/mix-1/finish").size(), 1u);
  EXPECT_TRUE(jobs_site::requests_to(site, "POST", "/~/jobs/mix-1/fail").empty());
  ASSERT_TRUE(wait_until([&] { return shared->job_link("mix-1", false).has_value(); }, HANG_LIMIT));
  EXPECT_EQ(shared->job_link("mix-1", false), base + "/songs/mix-1");
  EXPECT_EQ(shared->job_list().at(0).state, "done");
}

}  // namespace
}  // namespace native_engine::server::testing
