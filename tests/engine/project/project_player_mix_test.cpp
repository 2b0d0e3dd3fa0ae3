// What a listener hears of faders, pan laws, mute and solo, sends, ranges, automation and the
// master chain, measured on constant clips rendered offline.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/project/project_player.h"
#include "tests/engine/project/project_player_listen.h"

namespace {

using namespace project_listen;

// One lane on a clip; lane_keys adds keys to the lane object or replaces the unity defaults, e.g.
// R"("gain": 0.5)".
std::string one_lane(const std::string& clip, const std::string& lane_keys, const std::string& project_keys = "") {
  // Starts from the caller's keys and appends a default for each of the four fader keys they lack,
  // so a key that a test gives is not written twice into the same JSON object.
  std::string keys = lane_keys;
  for (const char* required : {R"("gain": 1)", R"("pan": 0)", R"("mute": false)", R"("solo": false)"}) {
    // The count takes in the colon, so the search is for "pan": and not for "pan" alone. An
    // automation entry with "target": "pan" therefore still gets the default pan, and "gainDb"
    // does not pass for "gain". The search knows nothing of nesting: an inner object in lane_keys
    // holding one of these four keys would suppress the lane's own default.
    const std::string name(required, std::string_view(required).find(':') + 1);
    if (lane_keys.find(name) == std::string::npos) keys += (keys.empty() ? "" : ", ") + std::string(required);
  }
  // Doubled braces are literal ones to fmt. Here keys cannot be empty, since empty lane_keys bring
  // in all four defaults, so the comma after the clips array is followed by a key. The clip runs
  // from 0 to 3 s, longer than the 1.2 s that the level test renders.
  return fmt::format(
      R"({{"lanes": [{{"id": "a", "clips": [{{"key": "{}", "start": 0, "offset": 0, "length": 3, "gain": 1}}], {}}}]{}{}}})",
      clip, keys, project_keys.empty() ? "" : ", ", project_keys);
}

// The bus returns half of what it receives: a clip at 0.5 sent at 0.5 puts 0.25 on the bus and
// adds 0.125 to the mix, which makes 0.625 with the direct signal.
const std::string FX_BUS = R"("buses": [{"id": "fx", "returnLevel": 0.5}])";

// The result is a lane key to pass in lane_keys. An entry may hold several objects separated by
// commas, as the case with two volume entries does; joining it to other lane keys needs a comma
// from the caller.
std::string automation(const std::string& entry) { return fmt::format(R"("automation": [{}])", entry); }

struct LevelCase {
  std::string name;
  std::string project;
  // Seconds from the start of the render, where a 10 ms mean begins. Ramp cases use 0.495 so that
  // the mean is centred on 0.5 s, where a ramp from 0 to 1 over one second stands at half.
  double time;
  float left;
  float right;
  // The default leaves room for rounding on a steady level, as one 24-bit step is about 1.2e-7.
  // The cases that set their own tolerance measure a level while it moves.
  float tolerance = 1e-4f;
};

TEST(ProjectPlayerMix, ListenerHearsTheMixedLevels) {
  // The cosine of 45 degrees, about 0.7071. The mono law gives each side this gain at the centre,
  // so 0.5 becomes 0.354. The stereo law at half left applies it to the right channel twice: 0.25
  // * c stays right and 0.25 * c joins the left, for 0.677 and 0.177.
  const float c = std::cos(std::numbers::pi_v<float> / 4);
  // Expected levels are the clip's 0.5 and 0.25 times the gains on the way. A gain of -6.0206 dB
  // is a factor of 0.5. A send after a fader of 0.5 adds 0.5 * 0.5 * 0.5 = 0.125 through the bus
  // to the direct 0.25. Automation values are held between the bounds even when these are swapped:
  // 0.1 between 1 and 0.25 becomes 0.25. The value 1e39 does not fit a float, whose largest is
  // about 3.4e38, so a ramp from -1e39 to 1e39 must be clamped after interpolating: -4e38 at 0.3
  // s, 4e38 at 0.7 s.
  const std::vector<LevelCase> cases = {
      {"stereo clip centred passes unchanged", one_lane("stereo", ""), 0.5, 0.5f, 0.25f},
      {"fader halves both sides", one_lane("stereo", R"("gain": 0.5)"), 0.5, 0.25f, 0.125f},
      {"negative fader is silence", one_lane("stereo", R"("gain": -1)"), 0.5, 0, 0},
      {"stereo law full right folds left into right", one_lane("stereo", R"("pan": 1)"), 0.5, 0, 0.75f},
      {"stereo law half left", one_lane("stereo", R"("pan": -0.5)"), 0.5, 0.5f + 0.25f * c, 0.25f * c},
      {"pan beyond the range plays clamped", one_lane("stereo", R"("pan": 3)"), 0.5, 0, 0.75f},
      {"pan beyond the float range plays full left", one_lane("stereo", R"("pan": -1e39)"), 0.5, 0.75f, 0},
      {"mono law centred", one_lane("mono", ""), 0.5, 0.5f * c, 0.5f * c},
      {"mono law full left", one_lane("mono", R"("pan": -1)"), 0.5, 0.5f, 0},
      {"muted lane is silent", one_lane("stereo", R"("mute": true)"), 0.5, 0, 0},
      {"two lanes add",
       R"({"lanes": [
         {"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false, "clips": [{"key": "stereo", "start": 0, "offset": 0, "length": 3, "gain": 1}]},
         {"id": "b", "gain": 1, "pan": 0, "mute": false, "solo": false, "clips": [{"key": "other", "start": 0, "offset": 0, "length": 3, "gain": 1}]}]})",
       0.5, 0.625f, 0.375f},
      {"solo leaves only the soloed lane",
       R"({"lanes": [
         {"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": true, "clips": [{"key": "stereo", "start": 0, "offset": 0, "length": 3, "gain": 1}]},
         {"id": "b", "gain": 1, "pan": 0, "mute": false, "solo": false, "clips": [{"key": "other", "start": 0, "offset": 0, "length": 3, "gain": 1}]}]})",
       0.5, 0.5f, 0.25f},
      {"muted and soloed lane is silent and still silences the rest",
       R"({"lanes": [
         {"id": "a", "gain": 1, "pan": 0, "mute": true, "solo": true, "clips": [{"key": "stereo", "start": 0, "offset": 0, "length": 3, "gain": 1}]},
         {"id": "b", "gain": 1, "pan": 0, "mute": false, "solo": false, "clips": [{"key": "other", "start": 0, "offset": 0, "length": 3, "gain": 1}]}]})",
       0.5, 0, 0},
      {"clip gain scales", R"({"lanes": [{"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false,
         "clips": [{"key": "stereo", "start": 0, "offset": 0, "length": 3, "gain": 0.5}]}]})",
       0.5, 0.25f, 0.125f},
      {"send reaches the bus and returns", one_lane("stereo", R"("sends": {"fx": 0.5})", FX_BUS), 0.5, 0.625f, 0.3125f},
      {"send after the fader", one_lane("stereo", R"("gain": 0.5, "sends": {"fx": 1})", FX_BUS), 0.5, 0.375f, 0.1875f},
      {"send to no bus is ignored", one_lane("stereo", R"("sends": {"nowhere": 1})", FX_BUS), 0.5, 0.5f, 0.25f},
      {"master insert", one_lane("stereo", "", R"("masterInserts": [{"id": "g", "type": "gain", "enabled": true, "params": {"gainDb": -6.0206}}])"),
       0.5, 0.25f, 0.125f},
      {"bus insert",
       one_lane("stereo", R"("sends": {"fx": 1})",
                R"("buses": [{"id": "fx", "returnLevel": 1, "inserts": [{"id": "g", "type": "gain", "enabled": true, "params": {"gainDb": -6.0206}}]}])"),
       0.5, 0.75f, 0.375f},
      {"silence range inside", one_lane("stereo", R"("inserts": [{"id": "s", "type": "silence", "enabled": true, "params": {"startSeconds": 0.4, "endSeconds": 0.6}}])"),
       0.45, 0, 0},
      {"silence range after", one_lane("stereo", R"("inserts": [{"id": "s", "type": "silence", "enabled": true, "params": {"startSeconds": 0.4, "endSeconds": 0.6}}])"),
       0.7, 0.5f, 0.25f},
      {"disabled range does nothing", one_lane("stereo", R"("inserts": [{"id": "s", "type": "silence", "enabled": false, "params": {"startSeconds": 0.4, "endSeconds": 0.6}}])"),
       0.45, 0.5f, 0.25f},
      {"fade in halfway", one_lane("stereo", R"("inserts": [{"id": "f", "type": "fadeIn", "enabled": true, "params": {"startSeconds": 0, "endSeconds": 1}}])"),
       0.495, 0.25f, 0.125f, 1e-3f},
      {"fade out halfway", one_lane("stereo", R"("inserts": [{"id": "f", "type": "fadeOut", "enabled": true, "params": {"startSeconds": 0, "endSeconds": 1}}])"),
       0.495, 0.25f, 0.125f, 1e-3f},
      {"gain dip at its depth", one_lane("stereo", R"("inserts": [{"id": "d", "type": "gainDip", "enabled": true, "params": {"startSeconds": 0.2, "endSeconds": 1, "gainDb": -6.0206}}])"),
       0.5, 0.25f, 0.125f},
      {"volume ramp halfway",
       one_lane("stereo", automation(R"({"target": "volume", "min": 0, "max": 1, "points": [{"time": 0, "value": 0}, {"time": 1, "value": 1}]})")),
       0.495, 0.25f, 0.125f, 5e-3f},  // the fader glides 5 ms behind the ramp
      {"step holds its value",
       one_lane("stereo", automation(R"({"target": "volume", "min": 0, "max": 1, "points": [{"time": 0, "value": 0.2, "curve": "step"}, {"time": 0.6, "value": 1}]})")),
       0.5, 0.1f, 0.05f},
      {"after the last point the last value",
       one_lane("stereo", automation(R"({"target": "volume", "min": 0, "max": 1, "points": [{"time": 0, "value": 0.2, "curve": "step"}, {"time": 0.6, "value": 1}]})")),
       0.7, 0.5f, 0.25f},
      {"before the first point the first value",
       one_lane("stereo", automation(R"({"target": "volume", "min": 0, "max": 1, "points": [{"time": 0.6, "value": 0.5}, {"time": 1, "value": 1}]})")),
       0.3, 0.25f, 0.125f},
      {"swapped bounds clamp",
       one_lane("stereo", automation(R"({"target": "volume", "min": 1, "max": 0.25, "points": [{"time": 0, "value": 0.1}]})")),
       0.5, 0.125f, 0.0625f},
      {"a point beyond the float range is the upper bound",
       one_lane("stereo", automation(R"({"target": "volume", "min": 0, "max": 1, "points": [{"time": 0, "value": 1e39}]})")),
       0.5, 0.5f, 0.25f},
      {"a ramp between points beyond the float range is below the range early on",
       one_lane("stereo", automation(R"({"target": "volume", "min": 0, "max": 1, "points": [{"time": 0, "value": -1e39}, {"time": 1, "value": 1e39}]})")),
       0.3, 0, 0},
      {"and above it late",
       one_lane("stereo", automation(R"({"target": "volume", "min": 0, "max": 1, "points": [{"time": 0, "value": -1e39}, {"time": 1, "value": 1e39}]})")),
       0.7, 0.5f, 0.25f},
      {"the later of two volume entries wins",
       one_lane("stereo", automation(R"({"target": "volume", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
                                         {"target": "volume", "min": 0, "max": 1, "points": [{"time": 0, "value": 0.5}]})")),
       0.5, 0.25f, 0.125f},
      {"pan ramp through the centre",
       one_lane("stereo", automation(R"({"target": "pan", "min": -1, "max": 1, "points": [{"time": 0, "value": -1}, {"time": 1, "value": 1}]})")),
       0.495, 0.5f, 0.25f, 0.015f},  // the pan glides 10 ms behind the ramp
      {"negative send automation is no send",
       one_lane("stereo", R"("sends": {"fx": 0.5}, )" + automation(R"({"target": "send", "busId": "fx", "min": -1, "max": 1, "points": [{"time": 0, "value": -0.5}]})"), FX_BUS),
       0.5, 0.5f, 0.25f},
      {"send automation opens the send",
       one_lane("stereo", automation(R"({"target": "send", "busId": "fx", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]})"), FX_BUS),
       0.5, 0.75f, 0.375f},
      {"insert parameter automation",
       one_lane("stereo", R"("inserts": [{"id": "g", "type": "gain", "enabled": true}], )" +
                              automation(R"({"target": "insertParam", "insertId": "g", "param": "gainDb", "min": -36, "max": 24, "points": [{"time": 0, "value": -6.0206}]})")),
       0.5, 0.25f, 0.125f},
  };
  // One library serves every case, because render takes it as const. The clips have to be in it
  // before the first render looks up their keys.
  native_engine::media::MediaLibrary media;
  add_test_clips(media);
  for (const LevelCase& test : cases) {
    SCOPED_TRACE(test.name);
    // The 1.2 s range reaches past the latest window, which ends at 0.71 s. If a render fails, the
    // channels are empty and level_at gives NaN, which EXPECT_NEAR rejects, so even the cases that
    // expect silence cannot pass by accident.
    const Stereo out = render(read_project(test.project), media, {0, 1.2, 0});
    EXPECT_NEAR(level_at(out.left, test.time), test.left, test.tolerance);
    EXPECT_NEAR(level_at(out.right, test.time), test.right, test.tolerance);
  }
}

// Lanes of one preset, and lanes' effects of one kind, are rendered side by side: the mix must be
// the sum of each lane rendered alone, bit for bit, in steps of any size.
TEST(ProjectPlayerMix, LanesMixAsEachRenderedAlone) {
  // The compressor is not linear: compressing a sum of lanes differs from summing compressed
  // lanes. Any leak of one lane's signal or filter state into another's would therefore show in
  // the comparison below.
  const std::string inserts = R"("inserts": [
      {"id": "e", "type": "eq", "enabled": true, "eqBands": [{"type": "highpass", "frequency": 80, "gain": 0, "q": 0.7, "enabled": true},
                                                             {"type": "peaking", "frequency": 900, "gain": -4, "q": 1, "enabled": true}]},
      {"id": "c", "type": "compressor", "enabled": true, "params": {"thresholdDb": -24, "ratio": 4}}])";
  // Builds lane i with its own pan, from -0.6 for lane 0 to 0.4 for lane 5, and its own pitches
  // and onsets, so swapped lanes cannot cancel out. Notes start 0.05 s apart and last 0.2 s less
  // 0.01 s per lane number, so several overlap in each lane.
  const auto lane = [&](int i, const char* preset, bool effects) {
    std::string notes;
    for (int n = 0; n < 6; ++n) {
      notes += fmt::format(R"({}{{"on": {}, "off": {}, "pitch": {}, "velocity": {}}})", n ? ", " : "", 0.05 * n + 0.01 * i,
                           0.05 * n + 0.2, 40 + 5 * i + 7 * n, 50 + 10 * n);
    }
    return fmt::format(R"({{"id": "l{}", "gain": 0.7, "pan": {}, "mute": false, "solo": false,
        "instrument": {{"kind": "synth", "preset": "{}"}}, "notes": [{}]{}}})",
                       i, -0.6 + 0.2 * i, preset, notes, effects ? ", " + inserts : "");
  };
  // Equal presets are spread out rather than adjacent, and lane 3 shares its preset with lanes 0
  // and 2 but has no effects. Grouping by preset and grouping by effect thus give different sets
  // of lanes.
  const std::vector<std::string> lanes = {lane(0, "pad", true), lane(1, "lead", true), lane(2, "pad", true),
                                          lane(3, "pad", false), lane(4, "lead", true), lane(5, "bell", true)};
  // Serves both sides of the comparison: all lanes together for the mix, or a list of one for a
  // lane alone.
  const auto project = [](const std::vector<std::string>& of) {
    std::string text;
    for (const std::string& l : of) text += (text.empty() ? "" : ", ") + l;
    return read_project(R"({"lanes": [)" + text + "]}");
  };
  native_engine::media::MediaLibrary media;
  // Builds a new player for each run, so no voice or filter state passes from one run to the next.
  // It renders half a second, 24000 stereo frames, handing over at most step frames at a time.
  const auto play = [&](const native_engine::project::ProjectSpec& spec, std::size_t step) {
    auto player = native_engine::project::ProjectPlayer::build(spec, media, {}, RATE, {});
    player.start(0);
    std::vector<float> out(2 * RATE / 2, 0.0f);
    for (std::size_t at = 0; at < out.size() / 2; at += step) {
      // The last step may be short: with 1024 frames, 23 full steps cover 23552 frames and leave
      // 448.
      const std::size_t n = std::min(step, out.size() / 2 - at);
      // The position is worked out from the frame count and not accumulated, so the mix and the
      // single lanes get identical times for the same step.
      player.render(std::span(out).subspan(2 * at, 2 * n), 2, RATE, true, static_cast<double>(at) / RATE, 1.0f, {});
    }
    return out;
  };
  // 128 and 1024 are powers of two, while 100 makes the calls begin at frames that are not
  // multiples of 128. For each size the single lanes are rendered again in the same steps as the
  // mix.
  for (const std::size_t step : {128u, 100u, 1024u}) {
    const std::vector<float> mix = play(project(lanes), step);
    std::vector<float> sum(mix.size(), 0.0f);
    for (const std::string& l : lanes) {
      const std::vector<float> alone = play(project({l}), step);
      // Float addition depends on order, so the lanes are added in project order starting from
      // zero. A player that summed them in another order could differ in the last bit.
      for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += alone[k];
    }
    for (std::size_t k = 0; k < mix.size(); ++k) {
      // Comparing bit patterns also tells 0.0 from -0.0, which == would not. The assertion stops
      // at the first differing sample instead of reporting thousands.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(mix[k]), std::bit_cast<std::uint32_t>(sum[k])) << "step " << step << " sample " << k;
    }
    // Without this, a mix and lanes that were all silent would match and pass.
    EXPECT_GT(std::ranges::max(mix), 0.05f);
  }
}

TEST(ProjectPlayerMix, ClipsSoundFromTheirStartSampleToTheirEnd) {
  struct Case {
    std::string name;
    std::string clip;
    // Frame indices at 48000 Hz; end is one past the last sounding frame. Cases that stay silent
    // have both at 48000, the length that first_sound returns when it finds nothing.
    std::size_t first;
    std::size_t end;
  };
  // A start of 0.25 s with a length of 0.5 s gives frames 12000 to 36000. An offset of -0.1 s puts
  // the source's beginning 4800 frames into the clip while the clip still ends at 24000. The clip
  // of 2 s starting at 0.1 s is cut by the end of the render at 48000.
  const std::vector<Case> cases = {
      {"starts at its start sample", R"({"key": "stereo", "start": 0.25, "offset": 0, "length": 0.5, "gain": 1})", 12000, 36000},
      {"source before its start is silent", R"({"key": "stereo", "start": 0, "offset": -0.1, "length": 0.5, "gain": 1})", 4800, 24000},
      {"offset into the source", R"({"key": "stereo", "start": 0.1, "offset": 1, "length": 2, "gain": 1})", 4800, 48000},
      {"negative length never sounds", R"({"key": "stereo", "start": 0.1, "offset": 0, "length": -1, "gain": 1})", 48000, 48000},
      {"zero gain never sounds", R"({"key": "stereo", "start": 0.1, "offset": 0, "length": 1, "gain": 0})", 48000, 48000},
  };
  native_engine::media::MediaLibrary media;
  add_test_clips(media);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto project = read_project(
        fmt::format(R"({{"lanes": [{{"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false, "clips": [{}]}}]}})", test.clip));
    const Stereo out = render(project, media, {0, 1, 0});
    // Must stop the test on failure, since the expected indices below assume one full second.
    ASSERT_EQ(out.right.size(), 48000u);
    EXPECT_EQ(first_sound(out.right), test.first);
    // The lane fades in over its first milliseconds; a clip starting later plays at full level.
    if (test.first >= 4800 && test.first < test.end) {
      // The first sounding frame already has the full level, so the clip's edge has no ramp. The
      // condition also keeps silent cases out, whose index of 48000 would lie past the end.
      EXPECT_NEAR(out.right[test.first], 0.25f, 1e-4f);
    }
    // Walks back from the end with the same threshold as first_sound and stops one past the last
    // audible sample, or at 0 for a silent channel.
    std::size_t last = out.right.size();
    while (last > 0 && std::fabs(out.right[last - 1]) <= 1e-4f) --last;
    EXPECT_EQ(last, test.first < test.end ? test.end : 0u);
  }
}

TEST(ProjectPlayerMix, MasterLevelAndOutputChannels) {
  native_engine::media::MediaLibrary media;
  add_test_clips(media);
  const auto spec = read_project(one_lane("stereo", ""));
  struct Case {
    std::uint16_t channels;
    float master_level;
    std::vector<float> frame;  // the last frame rendered, settled
  };
  // One output channel gets the average of both sides, (0.5 + 0.25) / 2 = 0.375, and a count of
  // zero is treated as one. With four channels the first two carry the sound and the others stay
  // at zero.
  const std::vector<Case> cases = {
      {2, 1.0f, {0.5f, 0.25f}},
      {2, 0.5f, {0.25f, 0.125f}},
      {1, 1.0f, {0.375f}},
      {0, 1.0f, {0.375f}},
      {4, 1.0f, {0.5f, 0.25f, 0.0f, 0.0f}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(fmt::format("{} channels at master level {}", test.channels, test.master_level));
    auto player = native_engine::project::ProjectPlayer::build(spec, media, {}, RATE, {});
    player.start(0);
    // Taken from the expected frame and not from test.channels, which is 0 in one case although a
    // single channel is written.
    const std::size_t channels = test.frame.size();
    std::vector<float> out(10000 * channels);
    double position = 0;
    // The buffer has room for 10000 frames, but a call renders 4096 at most, so the position moves
    // on by what was returned. Five blocks are about 0.43 s, long enough for the lane's opening
    // fade to be over.
    for (int block = 0; block < 5; ++block) {
      // Clearing before each call lets the check after the loop notice anything written beyond the
      // 4096 frames.
      std::ranges::fill(out, 0.0f);
      const std::size_t n = player.render(out, test.channels, RATE, true, position, test.master_level, {});
      ASSERT_EQ(n, 4096u);
      position += static_cast<double>(n) / RATE;
    }
    for (std::size_t ch = 0; ch < channels; ++ch) EXPECT_NEAR(out[4095 * channels + ch], test.frame[ch], 1e-4f);
    EXPECT_EQ(out[4096 * channels], 0.0f);  // past what was rendered
  }
  auto player = native_engine::project::ProjectPlayer::build(spec, media, {}, RATE, {});
  std::vector<float> one_sample(1);
  // One sample cannot hold a stereo frame, so nothing is rendered and the count is 0.
  EXPECT_EQ(player.render(one_sample, 2, RATE, true, 0, 1, {}), 0u);
}

TEST(ProjectPlayerMix, FeedsSoundThroughTheirLanesWhetherPlayingOrNot) {
  native_engine::media::MediaLibrary media;
  // The lanes have neither clips nor notes, so whatever sounds comes from the feeds.
  const auto spec = read_project(R"({"lanes": [
      {"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false},
      {"id": "live", "gain": 0.5, "pan": 1, "mute": false, "solo": false},
      {"id": "mic", "gain": 0.25, "pan": 0, "mute": false, "solo": false}]})");
  // The last argument names the lanes for the live and the monitor feed by id; the player keeps
  // them as lane indices. Lane "a" comes first so that an index left at 0 would be noticed.
  auto player = native_engine::project::ProjectPlayer::build(spec, media, {}, RATE, {"live", "mic"});
  ASSERT_EQ(player.live_lane, 1u);
  ASSERT_EQ(player.monitor_lane, 2u);
  std::vector<float> live(2 * 4096);
  std::vector<float> monitor(2 * 100);  // shorter than the block: only its frames count
  for (std::size_t k = 0; k < live.size(); k += 2) live[k] = 0.4f;
  for (std::size_t k = 0; k < monitor.size(); k += 2) monitor[k + 1] = 0.8f;
  // The same player goes from stopped to playing, and start is not called for either. Three blocks
  // are rendered and the last one measured, after the faders have settled.
  for (const bool playing : {false, true}) {
    SCOPED_TRACE(playing ? "playing" : "stopped");
    std::vector<float> out(2 * 4096);
    for (int block = 0; block < 3; ++block) {
      std::ranges::fill(out, 0.0f);
      player.render(out, 2, RATE, playing, 0, 1, {live, monitor});
    }
    // Live: 0.4 left, halved, panned fully right. Monitor: 0.8 right, quartered, centred.
    EXPECT_NEAR(out[2 * 99], 0.0f, 1e-4f);
    // Frame 99 is the last that the monitor feed covers, so both feeds are heard: 0.4 * 0.5 from
    // live plus 0.8 * 0.25 from the monitor.
    EXPECT_NEAR(out[2 * 99 + 1], 0.2f + 0.2f, 1e-4f);
    // Frame 4000 lies beyond the monitor's 100 frames, leaving the live feed's 0.2.
    EXPECT_NEAR(out[2 * 4000 + 1], 0.2f, 1e-4f);
  }
}

}  // namespace
