#pragma once
// The tray icon's animation: two legs that bob while the engine's output sounds and settle back to
// full height in silence, a dot for a moment after each note the engine sees, and a tooltip that
// lists the running jobs. Each pass is also the one reading of the output meter, published in the
// app state's levels for the status window.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/tray_art.h"
#include "base/clock.h"

namespace harmalux_app {

struct AppState;
class TrayView;

class TrayAnimator {
 public:
  using Instant = harmalux::Instant;
  using FrameKey = std::array<std::int32_t, 2>;

  TrayAnimator(TrayArt art, std::string base_text, Instant start);

  // One pass at `now`.
  void pass(AppState& state, TrayView& view, Instant now);
  // How long the loop sleeps before the next pass: 30 ms while the picture may move, 100 ms while
  // it rests in silence with no note to show, when a pass only looks for sound or a note.
  std::chrono::milliseconds wait() const;

  std::array<float, 2> legs() const { return legs_; }

 private:
  void update_tooltip(AppState& state, TrayView& view, Instant now);

  TrayArt art_;
  std::string base_text_;
  std::array<float, 2> legs_{18.0f, 18.0f};
  std::optional<Instant> sound_time_;
  std::optional<Instant> note_time_;
  std::uint64_t last_count_ = 0;
  Instant start_;
  Instant last_pass_;
  Instant last_drawing_;
  Instant last_tooltip_;
  std::string last_tooltip_text_;
  FrameKey last_key_{};
  std::optional<bool> last_dot_;
  bool resting_ = false;
};

// The tooltip: the base text, then " — " and "{title} · {progress:.0} %" of each running job.
std::string tray_tooltip(const std::string& base_text, const AppState& state);

// The animator thread's body, with the pictures the app decoded once; never returns.
[[noreturn]] void animate_tray(AppState& state, TrayView& view, TrayArt art, std::string base_text);

}  // namespace harmalux_app
