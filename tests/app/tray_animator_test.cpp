// The tray icon's pictures and animation: the legs painted by their geometry, the drawings an
// animator makes from the output meter, the notes seen and the time, and the tooltip with the
// running jobs. Time is given to each pass, so every case is exact.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "app/app_state.h"
#include "app/tray_animator.h"
#include "app/tray_view.h"
#include "../engine/state/state_rig.h"

namespace harmalux_app {
namespace {

using namespace std::chrono_literals;
using native_engine::platform::RgbaImage;
using Instant = harmalux::Instant;

constexpr const char* base = "Harmalux Engine 0.7.8";

const TrayArt& art() {
  static const TrayArt loaded = *TrayArt::load();
  return loaded;
}

int alpha(const RgbaImage& image, int x, int y) { return image.pixels[static_cast<std::size_t>(y * image.width + x) * 4 + 3]; }

double overlap(double a0, double a1, double b0, double b1) { return std::clamp(std::min(a1, b1) - std::max(a0, b0), 0.0, 1.0); }

// A leg from its geometry: the rectangle from design x0 to x0 + 8 and from y 29 - height to 29,
// mapped onto the pixels; each pixel darkened by the part of it covered.
RgbaImage painted_by_geometry(RgbaImage image, double x0, double height) {
  const double left = (x0 - 5) * 48 / 44;
  const double right = (x0 + 8 - 5) * 48 / 44;
  const double top = (29 - height - 3) * 44 / 40;
  const double bottom = (29 - 3) * 44.0 / 40;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const double a = overlap(x, x + 1, left, right) * overlap(y, y + 1, top, bottom);
      auto* p = image.pixels.data() + static_cast<std::size_t>(y * image.width + x) * 4;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::lround(p[c] * (1 - a)));
      p[3] = static_cast<std::uint8_t>(std::lround(p[3] * (1 - a) + 255 * a));
    }
  }
  return image;
}

int largest_difference(const RgbaImage& a, const RgbaImage& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  int most = 0;
  for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) most = std::max(most, std::abs(a.pixels[i] - b.pixels[i]));
  return most;
}

TEST(TrayArt, PicturesHoldTheShapesAndTheLegsFollowTheirGeometry) {
  const TrayArt& pictures = art();
  for (const RgbaImage* image : {&pictures.full, &pictures.full_dot, &pictures.legless, &pictures.legless_dot}) {
    ASSERT_EQ(image->width, 48);
    ASSERT_EQ(image->height, 44);
  }
  // Inside the post, inside a leg, between the legs, inside the dot.
  EXPECT_EQ(alpha(pictures.full, 35, 20), 255);
  EXPECT_EQ(alpha(pictures.full, 8, 20), 255);
  EXPECT_EQ(alpha(pictures.legless, 8, 20), 0);
  EXPECT_EQ(alpha(pictures.full, 15, 20), 0);
  EXPECT_EQ(alpha(pictures.full_dot, 43, 5), 255);
  EXPECT_EQ(alpha(pictures.full, 43, 5), 0);
  EXPECT_EQ(alpha(pictures.legless_dot, 43, 5), 255);

  // Both legs at full height on the legless picture give the full one, to one step at the edges.
  EXPECT_LE(largest_difference(pictures.with_legs(false, 18, 18), pictures.full), 1);
  EXPECT_LE(largest_difference(pictures.with_legs(true, 18, 18), pictures.full_dot), 1);
  for (const auto& [left, right] : {std::pair{18.0f, 11.0f}, std::pair{11.0f, 18.0f}, std::pair{14.37f, 12.5f},
                                   std::pair{17.96f, 16.01f}}) {
    for (const bool dot : {false, true}) {
      const RgbaImage expected =
          painted_by_geometry(painted_by_geometry(dot ? pictures.legless_dot : pictures.legless, 9, left), 21, right);
      EXPECT_LE(largest_difference(pictures.with_legs(dot, left, right), expected), 1) << left << " " << right;
    }
  }
  // A lower leg starts lower: its top at 16.5 px for height 11.
  const RgbaImage low = pictures.with_legs(false, 11, 18);
  EXPECT_EQ(alpha(low, 8, 15), 0);
  EXPECT_EQ(alpha(low, 8, 16), 128);
  EXPECT_EQ(alpha(low, 8, 17), 255);
  EXPECT_EQ(alpha(low, 20, 9), 255);
}

// Remembers what the animator did.
class RecordingView final : public TrayView {
 public:
  bool found() const override { return present; }
  void set_text(std::string, std::string) override {}
  void set_tooltip(std::string text) override { tooltips.push_back(std::move(text)); }
  void set_picture(RgbaImage picture) override { pictures.push_back({now, std::move(picture)}); }

  struct Drawing {
    Instant at;
    RgbaImage picture;
  };
  bool present = true;
  Instant now;
  std::vector<Drawing> pictures;
  std::vector<std::string> tooltips;
};

class Animator : public ::testing::Test {
 protected:
  void SetUp() override { state.engine = rig.shared; }

  // Passes every 30 ms up to `until` after the start.
  void run_until(std::chrono::milliseconds until) {
    while (elapsed + 30ms <= until) {
      elapsed += 30ms;
      view.now = start + elapsed;
      animator.pass(state, view, view.now);
    }
  }
  void loud(float peak = 0.5f) {
    const std::vector<float> block{peak, -peak, 0.0f, 0.0f};
    rig.audio_state->state.meter.record(block, 2);
  }

  native_engine::state::testing::Rig rig;
  AppState state;
  RecordingView view;
  Instant start = harmalux::MonoClock::now();
  std::chrono::milliseconds elapsed{0};
  TrayAnimator animator{art(), base, start};
};

TEST_F(Animator, SilenceDrawsThePlainPictureOnceAndALoudBlockBobsTheLegsUntilTheyRestAgain) {
  run_until(300ms);
  ASSERT_EQ(view.pictures.size(), 1u);
  EXPECT_EQ(view.pictures[0].picture, art().full);
  EXPECT_EQ(view.pictures[0].at, start + 30ms);
  EXPECT_EQ(animator.wait(), 100ms) << "at rest in silence, a pass only looks for sound";

  loud(0.001f);  // not above the threshold: still silence
  run_until(600ms);
  EXPECT_EQ(view.pictures.size(), 1u);

  loud();
  run_until(elapsed + 30ms);
  EXPECT_EQ(animator.wait(), 30ms);
  std::vector<std::array<float, 2>> legs;
  const std::size_t before = view.pictures.size();
  while (elapsed < 1300ms) {
    run_until(elapsed + 30ms);
    legs.push_back(animator.legs());
    if (view.pictures.size() > before && view.pictures.back().at == view.now) {
      const auto [l, r] = animator.legs();
      EXPECT_EQ(view.pictures.back().picture, art().with_legs(false, l, r));
    }
  }
  ASSERT_GT(view.pictures.size(), before + 2) << "the legs move";
  for (std::size_t i = before + 1; i < view.pictures.size(); ++i) {
    EXPECT_GE(view.pictures[i].at - view.pictures[i - 1].at, 80ms) << "at most one drawing in 80 ms";
  }
  float lowest = 18;
  for (const auto& pair : legs) lowest = std::min({lowest, pair[0], pair[1]});
  EXPECT_LT(lowest, 16.0f);

  // Held for 700 ms after the peak, then eased back to rest: the plain picture, drawn once.
  run_until(10000ms);
  EXPECT_EQ(view.pictures.back().picture, art().full);
  EXPECT_NEAR(animator.legs()[0], 18.0f, 0.05f);
  const auto rested = view.pictures.size();
  run_until(11000ms);
  EXPECT_EQ(view.pictures.size(), rested);
  EXPECT_EQ(animator.wait(), 100ms);
}

TEST_F(Animator, TheRightLegRunsAQuarterPeriodBehindTheLeft) {
  // Sound from the start: the left leg's target starts at rest, the right one's half way down, and
  // the left target is lowest at 1.4 s, the right one 0.7 s later.
  std::vector<std::array<float, 2>> legs;
  while (elapsed < 3500ms) {
    loud();
    run_until(elapsed + 30ms);
    legs.push_back(animator.legs());
  }
  EXPECT_LT(legs.front()[1], legs.front()[0]);
  const auto lowest_at = [&](std::size_t leg) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < legs.size(); ++i) {
      if (legs[i][leg] < legs[at][leg]) at = i;
    }
    return at;
  };
  // Easing follows the target with a lag, so each leg is lowest somewhat after its target.
  EXPECT_LT(lowest_at(0), lowest_at(1)) << "the left leg is lowest first";
  EXPECT_NEAR(static_cast<double>(lowest_at(1)) - static_cast<double>(lowest_at(0)), 700.0 / 30, 3);
}

TEST_F(Animator, TheDotShowsForANoteAndEveryReadingIsPublished) {
  rig.probe().set_notes_heard(3);  // already above 0 at the first pass
  run_until(30ms);
  ASSERT_EQ(view.pictures.size(), 1u);
  EXPECT_EQ(view.pictures.back().picture, art().full_dot);
  EXPECT_EQ(animator.wait(), 30ms) << "the dot goes on time";
  run_until(180ms);
  EXPECT_EQ(view.pictures.size(), 1u);
  run_until(210ms);
  ASSERT_EQ(view.pictures.size(), 2u) << "the dot goes at the first pass 160 ms after the change";
  EXPECT_EQ(view.pictures.back().picture, art().full);
  EXPECT_EQ(view.pictures.back().at, start + 210ms);

  rig.probe().set_notes_heard(4);
  loud(0.25f);
  run_until(240ms);
  ASSERT_EQ(view.pictures.size(), 3u) << "a dot change is drawn at once";
  const auto [l, r] = animator.legs();
  EXPECT_EQ(view.pictures.back().picture, art().with_legs(true, l, r));
  const std::scoped_lock lock(state.levels.lock);
  EXPECT_FLOAT_EQ(state.levels.reading.peak_left, 0.25f);
  EXPECT_EQ(state.levels.reading.bands.size(), 32u);
}

TEST_F(Animator, WithoutTheIconNothingIsDrawnAndWithoutAnEngineNothingHappens) {
  view.present = false;
  run_until(300ms);
  EXPECT_TRUE(view.pictures.empty());
  view.present = true;
  run_until(330ms);
  EXPECT_EQ(view.pictures.size(), 1u) << "the next pass tries again";

  AppState idle;
  RecordingView other;
  TrayAnimator quiet(art(), base, start);
  for (int i = 1; i < 40; ++i) quiet.pass(idle, other, start + i * 30ms);
  EXPECT_TRUE(other.pictures.empty());
  EXPECT_TRUE(other.tooltips.empty());
  EXPECT_TRUE(idle.levels.reading.bands.empty());
}

native_engine::jobs::JobTicket ticket(std::string id, std::string title) {
  native_engine::jobs::JobTicket t;
  t.id = std::move(id);
  t.kind = "mix";
  t.title = std::move(title);
  return t;
}

TEST_F(Animator, TheTooltipListsTheRunningJobsAndReturnsToTheNameWhenTheyEnd) {
  auto& board = rig.probe().job_board();
  board.start(ticket("a", "Mix"));
  board.progress("a", 42.4f);
  board.start(ticket("b", "Stems"));
  board.progress("b", 7.0f);
  board.start(ticket("c", "Old"));
  board.end("c", native_engine::jobs::JobEnd::failed("no"));
  run_until(490ms);
  EXPECT_TRUE(view.tooltips.empty()) << "checked every 500 ms";
  run_until(510ms);
  ASSERT_EQ(view.tooltips.size(), 1u);
  EXPECT_EQ(view.tooltips.back(), "Harmalux Engine 0.7.8 — Mix · 42 %, Stems · 7 %");
  run_until(2000ms);
  EXPECT_EQ(view.tooltips.size(), 1u) << "set only when it changes";

  board.end("a", native_engine::jobs::JobEnd::done());
  board.end("b", native_engine::jobs::JobEnd::stopped());
  run_until(2600ms);
  ASSERT_EQ(view.tooltips.size(), 2u);
  EXPECT_EQ(view.tooltips.back(), base);
}

}  // namespace
}  // namespace harmalux_app
