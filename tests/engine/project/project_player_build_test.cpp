// Building a player: what it keeps, leaves out, counts and resolves, and that rendering it touches
// no heap.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "engine/project/project_player.h"
#include "general_midi_bank.h"
#include "tests/engine/project/project_player_listen.h"

namespace {

using namespace project_listen;
using native_engine::project::Automation;
using native_engine::project::ProjectPlayer;

// The last argument of build names the live lane and then the monitor lane by id. Two lanes share
// the id "x" so that the checks can pin which one an id means.
TEST(ProjectPlayerBuild, KeepsLanesBusesAndRoutingAndCountsMissingClips) {
  native_engine::media::MediaLibrary media;
  add_test_clips(media);
  // Each odd value here feeds one check below: a negative length, two clip keys absent from the
  // library, sends listed out of bus order with a negative level and an unknown bus, and an
  // instrument plugin id that names nothing.
  const auto spec = read_project(R"({"lanes": [
      {"id": "x", "gain": 1, "pan": 0.5, "mute": false, "solo": false,
       "clips": [{"key": "stereo", "start": 0, "offset": 0, "length": -1, "gain": 1},
                 {"key": "gone", "start": 0, "offset": 0, "length": 1, "gain": 1},
                 {"key": "never", "start": 0, "offset": 0, "length": 1, "gain": 1}],
       "sends": {"b2": 0.25, "b1": -1, "nobus": 1}, "instrument": {"kind": "synth", "preset": "warble"}},
      {"id": "x", "gain": 1, "pan": 0, "mute": false, "solo": false, "instrument": {"kind": "synth", "preset": "bell"}},
      {"id": "y", "gain": 1, "pan": 0, "mute": false, "solo": false, "instrument": {"kind": "native", "pluginId": "nothing.here"}}],
    "buses": [{"id": "b1", "returnLevel": 0.7}, {"id": "b2", "returnLevel": 0.3}]})");
  const auto player = ProjectPlayer::build(spec, media, {}, RATE, {"x", "nowhere"});
  EXPECT_EQ(player.missing, 2u);
  ASSERT_EQ(player.lanes.size(), 3u);
  // A clip whose media is missing is dropped from the lane and only adds to the count, so clip
  // indices in the player need not match those in the spec.
  ASSERT_EQ(player.lanes[0].clips.size(), 1u);
  EXPECT_EQ(player.lanes[0].clips[0].end, 0.0);  // a negative length counts as 0
  // Sends are stored one per bus, in the project's bus order rather than the order written on the
  // lane. b1 comes first with its -1 raised to 0, b2 follows with 0.25, and the send to "nobus"
  // leaves no entry.
  EXPECT_EQ(player.lanes[0].base_sends, (std::vector<float>{0.0f, 0.25f}));
  EXPECT_EQ(player.lanes[0].gain_smoothing.current, 0.0f);  // fades in
  // Pan starts at the lane's own value, unlike gain, so nothing glides across the stereo field
  // when playback begins.
  EXPECT_EQ(player.lanes[0].pan_smoothing.current, 0.5f);
  const auto* keys = std::get_if<native_engine::synth::Synth>(&player.lanes[0].instrument.kind);
  ASSERT_NE(keys, nullptr);
  // The preset "warble" lands on index 0 while "bell" gives 5 below. The volume is not in the
  // JSON, so the 1.0 is what a synth gets when none is given.
  EXPECT_EQ(keys->preset(), 0u);
  EXPECT_EQ(keys->volume(), 1.0f);
  EXPECT_EQ(std::get<native_engine::synth::Synth>(player.lanes[1].instrument.kind).preset(), 5u);
  EXPECT_TRUE(player.lanes[2].instrument.is_none());  // its plugin did not load
  ASSERT_EQ(player.buses.size(), 2u);
  EXPECT_EQ(player.buses[1].return_level, 0.3f);
  // Of the two lanes called "x" the first wins, here and in lane_index. An id that matches no lane
  // leaves the index empty and does not make build fail.
  EXPECT_EQ(player.live_lane, 0u);
  EXPECT_EQ(player.monitor_lane, std::nullopt);
  EXPECT_EQ(native_engine::project::lane_index(spec, "x"), 0u);
  EXPECT_EQ(native_engine::project::lane_index(spec, "y"), 2u);
  EXPECT_EQ(native_engine::project::lane_index({}, "x"), std::nullopt);
}

// Fourteen automation lanes go in and five come out. One that cannot be resolved is left out
// without an error, and the rest keep their order, so each expected entry can be matched to its
// line in the JSON.
TEST(ProjectPlayerBuild, ResolvesAutomationTargets) {
  // The bus id "b" appears twice to show that the first match, index 1, is taken. The parameter
  // names try the plugin form, a "p" followed by a number: "p7" and "p+12" pass, "7" lacks the
  // prefix, "p" lacks the number, and 4294967296 is one more than 32 bits can hold.
  const auto spec = read_project(R"({"lanes": [{"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false,
      "inserts": [{"id": "eq", "type": "eq", "enabled": true}, {"id": "fade", "type": "fadeIn", "enabled": true},
                  {"id": "plug", "type": "native", "enabled": true, "pluginId": "x"}, {"id": "g", "type": "gain", "enabled": false}],
      "automation": [
        {"target": "send", "busId": "b", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
        {"target": "send", "busId": "zz", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
        {"target": "send", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
        {"target": "insertParam", "insertId": "fade", "param": "mix", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
        {"target": "insertParam", "insertId": "g", "param": "gainDb", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
        {"target": "insertParam", "insertId": "g", "param": "nope", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
        {"target": "insertParam", "insertId": "plug", "param": "p7", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
        {"target": "insertParam", "insertId": "plug", "param": "p+12", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
        {"target": "insertParam", "insertId": "plug", "param": "7", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
        {"target": "insertParam", "insertId": "plug", "param": "p", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
        {"target": "insertParam", "insertId": "plug", "param": "p4294967296", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
        {"target": "width", "min": 0, "max": 1, "points": [{"time": 0, "value": 1}]},
        {"target": "volume", "min": 0, "max": 1, "points": []},
        {"target": "pan", "min": 1, "max": -1, "points": [{"time": 2, "value": 4}, {"time": 1, "value": 5}, {"time": 1, "value": 6, "curve": "step"}]}]}],
    "buses": [{"id": "a", "returnLevel": 1}, {"id": "b", "returnLevel": 1}, {"id": "b", "returnLevel": 1}]})");
  const auto automation = native_engine::project::automation_of(spec.lanes[0], spec);
  // Holds just the resolved fields, so whole lists can be compared at once. What target indexes
  // depends on the kind: a bus for Send, an effect of the lane's strip for InsertParam and
  // PluginParam.
  struct Seen {
    Automation::Kind kind;
    std::size_t target;
    std::size_t param;
    std::uint32_t plugin_param;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const Automation& a : automation) seen.push_back({a.kind, a.target, a.param, a.plugin_param});
  // The fade insert makes no effect, so it takes no index and automation aimed at it is dropped.
  // That moves plug to 1 and g to 2, although they are third and fourth among the inserts. g still
  // resolves while disabled. The unknown target "width" and the volume lane without points are
  // dropped too.
  const std::vector<Seen> expected = {
      {Automation::Kind::Send, 1, 0, 0},
      {Automation::Kind::InsertParam, 2, 0, 0},  // effects: eq, plug, g
      {Automation::Kind::PluginParam, 1, 0, 7},
      {Automation::Kind::PluginParam, 1, 0, 12},
      {Automation::Kind::Pan, 0, 0, 0},
  };
  EXPECT_EQ(seen, expected);
  const Automation& pan = automation.back();
  // A reversed range is put in order: min 1 and max -1 become -1 and 1.
  EXPECT_EQ(pan.min, -1.0f);
  EXPECT_EQ(pan.max, 1.0f);
  ASSERT_EQ(pan.points.size(), 3u);
  // Points are sorted by time, and those at the same time keep their written order: 5 and then 6
  // at time 1, then 4 at time 2. The values are still outside the -1 to 1 range, so building does
  // not clamp them.
  EXPECT_EQ(pan.points[0].value, 5.0f);
  EXPECT_EQ(pan.points[1].value, 6.0f);
  EXPECT_TRUE(pan.points[1].step);
  EXPECT_EQ(pan.points[2].value, 4.0f);
}

// A plugin with a control that remembers what was set; plugin hosting itself lives elsewhere.
class ControlledPlugin : public native_engine::plugins::NativePlugin {
 public:
  struct Control : native_engine::plugins::PluginControl {
    // Every set_param call in order, repeats included, so a test can check how often a value was
    // sent as well as the value itself.
    std::vector<std::pair<std::uint32_t, float>> set;
    std::vector<native_engine::plugins::ParamInfo> params() override { return {}; }
    void set_param(std::uint32_t id, float value) override { set.emplace_back(id, value); }
    std::optional<std::vector<std::uint8_t>> state() override { return std::nullopt; }
    std::expected<void, std::string> set_state(std::span<const std::uint8_t>) override { return {}; }
    void prepare_automation(std::uint32_t) override {}
  };
  // Shared so that a test can go on reading the record after the plugin has been moved into a
  // player. control() hands out this same object each time, which lets controls be compared by
  // address.
  std::shared_ptr<Control> shared = std::make_shared<Control>();

  const native_engine::plugins::PluginInfo& info() const override { return info_; }
  void process(std::span<float>, std::span<float>) override {}
  void note(std::uint8_t, std::uint8_t) override {}
  void all_notes_off() override {}
  std::shared_ptr<native_engine::plugins::PluginControl> control() override { return shared; }

 private:
  native_engine::plugins::PluginInfo info_;
};

// Puts a ControlledPlugin into an effect the strip already has and returns its control. The
// control is copied out before the plugin is moved away, and an index past the last effect throws.
std::shared_ptr<ControlledPlugin::Control> plug_in(native_engine::project::Strip& strip, std::size_t effect) {
  auto plugin = std::make_unique<ControlledPlugin>();
  auto control = plugin->shared;
  strip.effects.at(effect).kind = native_engine::effects::kinds::Native{std::move(plugin)};
  return control;
}

TEST(ProjectPlayerBuild, PluginControlsAndPluginParameterAutomation) {
  native_engine::media::MediaLibrary media;
  const auto spec = read_project(R"({"lanes": [
      {"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false,
       "inserts": [{"id": "gain", "type": "gain", "enabled": true}, {"id": "fx1", "type": "native", "enabled": true, "pluginId": "x"}],
       "automation": [{"target": "insertParam", "insertId": "fx1", "param": "p7", "min": 0, "max": 1,
                       "points": [{"time": 0, "value": 0}, {"time": 1, "value": 1}]}]},
      {"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false}],
    "buses": [{"id": "b", "returnLevel": 1, "inserts": [{"id": "fx2", "type": "native", "enabled": true, "pluginId": "x"}]}],
    "masterInserts": [{"id": "fx3", "type": "native", "enabled": true, "pluginId": "x"}]})");
  auto player = ProjectPlayer::build(spec, media, {}, RATE, {});
  // Swapping the plugin in after build works because the automation refers to its effect by index:
  // gain is 0 and fx1 is 1.
  const auto lane_effect = plug_in(player.lanes[0].strip, 1);
  const auto bus_effect = plug_in(player.buses[0].strip, 0);
  const auto master_effect = plug_in(player.master, 0);
  std::vector<std::shared_ptr<ControlledPlugin::Control>> instruments;
  for (auto& lane : player.lanes) {
    auto plugin = std::make_unique<ControlledPlugin>();
    instruments.push_back(plugin->shared);
    lane.instrument.kind = native_engine::project::Instrument::Plugin(std::move(plugin));
  }
  const auto controls = player.plugin_controls();
  std::vector<std::pair<std::string, native_engine::plugins::PluginControl*>> seen;
  for (const auto& [key, control] : controls) seen.emplace_back(key, control.get());
  // Effects are keyed by their insert id, instruments by "instrument:" and the lane id. Both lanes
  // are called "a", so the key appears twice and neither control hides the other.
  const std::vector<std::pair<std::string, native_engine::plugins::PluginControl*>> expected = {
      {"fx1", lane_effect.get()}, {"fx2", bus_effect.get()}, {"fx3", master_effect.get()},
      {"instrument:a", instruments[0].get()}, {"instrument:a", instruments[1].get()}};
  EXPECT_EQ(seen, expected);

  // Once per 128-frame step, at the step's start time.
  std::vector<float> out(2 * 256);
  player.render(out, 2, RATE, true, 0.5, 1, {});
  // The curve rises from 0 to 1 over one second, so the value sent equals the time in seconds. The
  // 256 frames from 0.5 make two steps, at 0.5 and 128 frames later. The sum is made in double and
  // narrowed once, since the comparison is exact.
  const std::vector<std::pair<std::uint32_t, float>> set = {{7, 0.5f}, {7, static_cast<float>(0.5 + 128.0 / RATE)}};
  EXPECT_EQ(lane_effect->set, set);
}

TEST(ProjectPlayerBuild, AnEmptyProjectRendersSilence) {
  native_engine::media::MediaLibrary media;
  auto player = ProjectPlayer::build({}, media, {}, RATE, {});
  // Filled with a value other than zero to show that an empty project leaves the buffer as it was.
  // Clearing it beforehand is up to the caller. The 512 samples are 256 stereo frames, which is
  // the count returned.
  std::vector<float> out(512, 0.25f);
  EXPECT_EQ(player.render(out, 2, RATE, true, 0, 1, {}), 256u);
  EXPECT_EQ(out, std::vector<float>(512, 0.25f));
}

TEST(ProjectPlayerBuild, RenderingStartingAndUpdatingNotesTouchNoHeap) {
  native_engine::media::MediaLibrary media;
  add_test_clips(media);
  const auto font = harmalux::testing::general_midi_bank();
  const auto spec = read_fixture("full.json");
  auto player = ProjectPlayer::build(spec, media, font, RATE, {"lead", "voice"});
  EXPECT_EQ(player.missing, 1u);
  // Everything the measured part needs is allocated up here, including the replacement notes,
  // which are one event short of the lane's own.
  native_engine::project::NoteEvents replacement = native_engine::project::note_events(spec.lanes[0].notes);
  replacement.pop_back();
  // Declared outside the scope so that the notes handed back are freed after counting ends. Being
  // empty, it has nothing to free when it is assigned to.
  native_engine::project::NoteEvents old;
  native_engine::project::NoteEvents stray = {{0.5, 60, 100}};
  native_engine::project::NoteEvents stray_back;
  std::vector<float> out(2 * 256);
  std::vector<float> feed(2 * 256, 0.1f);
  {
    harmalux::testing::AudioThreadScope scope;
    player.start(0.3);
    double position = 0.3;
    // The first 300 blocks play and the last 100 run with the transport stopped and the position
    // held, so both paths are measured.
    for (int block = 0; block < 400; ++block) {
      std::ranges::fill(out, 0.0f);
      const bool playing = block < 300;
      player.render(out, 2, RATE, playing, position, 0.8f, {feed, feed});
      if (playing) position += 256.0 / RATE;
      // The lane's former events are returned rather than destroyed, which leaves the freeing to
      // the caller. The position has already moved on, so it is the start of the next block.
      if (block == 100) old = player.replace_notes(0, std::move(replacement), position);
      // With no lane 9 to take them, the notes come straight back to the caller and are not freed
      // inside the call.
      if (block == 150) stray_back = player.replace_notes(9, std::move(stray), position);
    }
    for (auto& lane : player.lanes) lane.instrument.all_notes_off();
    // The counts are read before the expectations run, so nothing the test framework allocates can
    // be added to them.
    const auto counted = scope.counted();
    EXPECT_EQ(counted.allocations, 0u);
    EXPECT_EQ(counted.frees, 0u);
  }
  EXPECT_EQ(old.size(), 8u);
  EXPECT_EQ(stray_back.size(), 1u);
  // The buffer is cleared for every block, so this looks at the last one, rendered while stopped.
  for (const float sample : out) EXPECT_TRUE(std::isfinite(sample));
}

}  // namespace
