// The tray menu's four status lines in the situations a user meets: the engine running with or
// without a project, another engine on the port, no MIDI, and connected pages of one or more sites.
#include <gtest/gtest.h>

#include "app/menu_lines.h"
#include "app/status.h"

namespace harmalux_app {
namespace {

using native_engine::connections::ConnectionInfo;

// Ids count up from 1 in list order and repeated sites stay separate pages, so {"A", "B", "A"}
// gives pages 1, 2 and 3. The list is taken by value because its strings are moved out into the
// pages.
std::vector<ConnectionInfo> pages_of(std::vector<std::string> sites) {
  std::vector<ConnectionInfo> pages;
  for (std::size_t i = 0; i < sites.size(); ++i) pages.push_back({i + 1, std::move(sites[i]), "Chrome"});
  return pages;
}

// Each status starts as a copy of a simpler one and changes a few fields, so a row that fails
// points at the field that differs. Lines without data expect their resting text, such as "MIDI:
// no devices".
TEST(MenuLines, EngineAudioMidiAndPagesInEachSituation) {
  Status running;
  running.running = true;
  Status one_lane = running;
  // A lane count, even 0, replaces "waiting for Harmalux" with the project text, and 1 takes the
  // singular "track".
  one_lane.project_lanes = 1;
  Status no_lanes = running;
  no_lanes.project_lanes = 0;
  Status another;
  // The other fields keep their defaults, and the problem text is expected as the engine line word
  // for word.
  another.problem = "Another Harmalux engine already runs on this computer (port 47800).";
  Status playing = running;
  playing.output_device = "D";
  // 44100 Hz is expected as "44 kHz": the line shows whole kilohertz, without the .1.
  playing.sample_rate = 44100;
  playing.buffer_frames = 128;
  Status at48 = playing;
  at48.sample_rate = 48000;
  Status midi = running;
  midi.midi_inputs = {"Keys", "Pads (free for other apps)"};

  struct Case {
    // A reference, so the statuses above must outlive the table.
    const Status& status;
    std::vector<std::string> sites;
    MenuLines lines;
  };
  const std::vector<Case> cases{
      {running, {}, {"Engine running · waiting for Harmalux", "Audio: starting…", "MIDI: no devices", "Connected: no Harmalux tabs"}},
      {one_lane, {"studio.harmalux.app"}, {"Engine running · project with 1 track", "Audio: starting…", "MIDI: no devices",
                                           "Connected: 1 tab · studio.harmalux.app"}},
      {no_lanes, {"A", "A"}, {"Engine running · project with 0 tracks", "Audio: starting…", "MIDI: no devices",
                              "Connected: 2 tabs · A"}},
      {another, {}, {"Another Harmalux engine already runs on this computer (port 47800).", "Audio: starting…",
                     "MIDI: no devices", "Connected: no Harmalux tabs"}},
      {playing, {"A", "B", "A"}, {"Engine running · waiting for Harmalux", "Audio: D · 44 kHz · 128 frames",
                                  "MIDI: no devices", "Connected: 3 tabs · A, B, A"}},
      {at48, {}, {"Engine running · waiting for Harmalux", "Audio: D · 48 kHz · 128 frames", "MIDI: no devices",
                  "Connected: no Harmalux tabs"}},
      {midi, {}, {"Engine running · waiting for Harmalux", "Audio: starting…", "MIDI: Keys, Pads (free for other apps)",
                  "Connected: no Harmalux tabs"}},
  };
  for (const auto& c : cases) {
    const MenuLines lines = menu_lines(c.status, pages_of(c.sites));
    EXPECT_EQ(lines.engine, c.lines.engine);
    EXPECT_EQ(lines.audio, c.lines.audio);
    EXPECT_EQ(lines.midi, c.lines.midi);
    EXPECT_EQ(lines.pages, c.lines.pages);
  }
}

}  // namespace
}  // namespace harmalux_app
