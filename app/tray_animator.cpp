/*
 * Animates the tray icon from the engine's activity: the legs bob while there is sound, a dot
 * flashes for new notes, and the tooltip lists running jobs. An endless loop sleeps and then makes
 * one pass, which stores the output levels for the status page, eases the legs towards their
 * targets and draws only if the picture would differ. The animator belongs to that loop alone; the
 * stored levels are shared and need their lock.
 */
#include "app/tray_animator.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/tray_view.h"
#include "base/numeric.h"
#include "engine/state/shared.h"

namespace harmalux_app {
namespace {

using namespace std::chrono_literals;

constexpr auto pass_interval = 30ms;
constexpr auto resting_interval = 100ms;
constexpr std::size_t bands = 32;
constexpr float sound_threshold = 0.001f;
// Sound counts as present this long after the last loud peak, so short gaps do not stop the
// bobbing.
constexpr auto sound_hold = 700ms;
constexpr auto dot_time = 160ms;
constexpr float ease_time = 0.6f;
constexpr float rest_height = 18.0f;
constexpr float bob_period = 2.8f;
constexpr float bob_depth = 7.0f;
constexpr float quarter_turn = 1.5707964f;
constexpr float rest_tolerance = 0.05f;
constexpr auto drawing_gap = 80ms;
constexpr auto tooltip_gap = 500ms;

// Seconds as a 32-bit float: whole seconds plus nanoseconds / 1e9.
float seconds(std::chrono::steady_clock::duration span) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// Twice the leg's top in pixels, so the key changes whenever the top moves by about half a pixel.
std::int32_t leg_key(float leg) {
  // The rest height 18 gives 15 * 1.1 * 2 = 33, and the highest target, 11, gives 17.6, rounded to
  // 18.
  return harmalux::saturating_cast<std::int32_t>(std::round((leg - 3.0f) * 44.0f / 40.0f * 2.0f));
}

}  // namespace

TrayAnimator::TrayAnimator(TrayArt art, std::string base_text, Instant start)
    : art_(std::move(art)),
      base_text_(std::move(base_text)),
      start_(start),
      last_pass_(start),
      last_drawing_(start),
      last_tooltip_(start) {}

void TrayAnimator::pass(AppState& state, TrayView& view, Instant now) {
  if (!state.engine) return;
  auto& engine = *state.engine;

  const std::uint64_t count = engine.notes_count();
  // Several notes between two passes make one flash, and a new note during a flash restarts its
  // 160 ms.
  if (count != last_count_) {
    note_time_ = now;
    last_count_ = count;
  } else if (note_time_ && now - *note_time_ >= dot_time) {
    note_time_.reset();
  }

  // 0 while the output is not open: the meter still gives peaks.
  const std::uint32_t rate = engine.output_info().sample_rate;
  auto reading = engine.output_levels(rate, bands);
  // Has to come before the reading is moved into the shared state.
  if (reading.peak_left > sound_threshold || reading.peak_right > sound_threshold) sound_time_ = now;
  {
    const std::scoped_lock lock(state.levels.lock);
    state.levels.reading = std::move(reading);
  }
  const bool sound = sound_time_ && now - *sound_time_ < sound_hold;

  const float dt = seconds(now - last_pass_);
  last_pass_ = now;
  const float t = seconds(now - start_);
  // The share of the remaining way covered in this pass, derived from the elapsed time so the
  // speed does not depend on the pass rate: 30 ms gives about 0.05, 100 ms about 0.15.
  const float k = 1.0f - std::exp(dt / -ease_time);
  std::array<float, 2> targets{rest_height, rest_height};
  if (sound) {
    const float phase = t / bob_period * 6.2831855f;
    // The target swings between 18 and 11 and back in 2.8 seconds. The second leg runs a quarter
    // turn, 0.7 seconds, behind the first.
    targets[0] = rest_height - (0.5f - 0.5f * std::cos(phase)) * bob_depth;
    targets[1] = rest_height - (0.5f - 0.5f * std::cos(phase - quarter_turn)) * bob_depth;
  }
  for (std::size_t i = 0; i < 2; ++i) legs_[i] = legs_[i] + (targets[i] - legs_[i]) * k;

  // Done before the early returns below, so the text stays current while the picture stands still.
  if (now - last_tooltip_ >= tooltip_gap) update_tooltip(state, view, now);

  const bool rests = !sound && std::fabs(legs_[0] - rest_height) < rest_tolerance &&
                     std::fabs(legs_[1] - rest_height) < rest_tolerance;
  // All heights within the rest tolerance share one key that no real leg position produces, so a
  // resting icon is not redrawn for tiny movements.
  const FrameKey key = rests ? FrameKey{INT_MAX, INT_MAX} : FrameKey{leg_key(legs_[0]), leg_key(legs_[1])};
  const bool dot = note_time_.has_value();
  // A visible dot keeps the short interval, so its end is noticed promptly. Set before the returns
  // below because wait() depends on it.
  resting_ = rests && !dot;

  if (last_dot_ && *last_dot_ == dot && key == last_key_) return;
  // The first drawing, a change of the dot and coming to rest show at once; leg moves wait their turn.
  const bool at_once = !last_dot_ || *last_dot_ != dot || rests;
  // The last key stays as it was, so the move is still pending on the next pass. With passes 30 ms
  // apart, the 80 ms gap lets about every third one draw.
  if (!at_once && now - last_drawing_ < drawing_gap) return;
  // Nothing is recorded as drawn while there is no icon, so a later pass tries again.
  if (!view.found()) return;
  last_drawing_ = now;
  view.set_picture(rests ? art_.plain(dot) : art_.with_legs(dot, legs_[0], legs_[1]));
  last_key_ = key;
  last_dot_ = dot;
}

std::chrono::milliseconds TrayAnimator::wait() const { return resting_ ? resting_interval : pass_interval; }

void TrayAnimator::update_tooltip(AppState& state, TrayView& view, Instant now) {
  // Stamped even if the text turns out unchanged, which limits how often the job list is fetched.
  last_tooltip_ = now;
  std::string text = tray_tooltip(base_text_, state);
  if (text == last_tooltip_text_) return;
  if (view.found()) view.set_tooltip(text);
  last_tooltip_text_ = std::move(text);
}

std::string tray_tooltip(const std::string& base_text, const AppState& state) {
  std::string lines;
  if (state.engine) {
    for (const auto& job : state.engine->job_list()) {
      if (job.state != "running") continue;
      if (!lines.empty()) lines += ", ";
      // A job "Mix" at 42.4 gives "Mix · 42 %"; further running jobs follow after a comma.
      lines += fmt::format("{} · {:.0f} %", job.title, job.progress);
    }
  }
  if (lines.empty()) return base_text;
  return fmt::format("{} — {}", base_text, lines);
}

void animate_tray(AppState& state, TrayView& view, TrayArt art, std::string base_text) {
  TrayAnimator animator(std::move(art), std::move(base_text), harmalux::MonoClock::now());
  while (true) {
    // The interval is asked for anew each time, so the loop slows to 100 ms at rest and returns to
    // 30 ms after a pass that finds activity.
    std::this_thread::sleep_for(animator.wait());
    animator.pass(state, view, harmalux::MonoClock::now());
  }
}

}  // namespace harmalux_app
