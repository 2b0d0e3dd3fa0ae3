// The offline mix render's length, progress, stop and refusals.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "engine/render/offline_render.h"
#include "tests/support/alloc_counter.h"
#include "tests/engine/project/project_player_listen.h"

namespace {

using namespace project_listen;
using native_engine::render::MixRange;

// The length is the range from start to end, not below zero, plus the tail, at 48000 frames a
// second: from 1 to 3 with a tail of 0.5 is 2.5 seconds, or 120000 frames.
TEST(OfflineRender, LengthAndProgressFollowTheRange) {
  struct Case {
    std::string name;
    MixRange range;
    std::uint64_t frames;
    std::vector<float> progress;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Progress comes in blocks of 4096 frames, once another second has passed, and once more at the
  // end. Twelve blocks are 49152 frames, and 49152 / 120000 is 0.4096; twenty-four give 0.8192. A
  // render shorter than a second reports only the final 1.
  const std::vector<Case> cases = {
      {"nothing to render", {0, 0, 0}, 0, {1.0f}},
      {"a range with a tail", {1.0, 3.0, 0.5}, 120000, {0.4096f, 0.8192f, 1.0f}},
      {"an end before the start leaves the tail", {2.0, 1.0, 0.5}, 24000, {1.0f}},
      {"a negative start counts from 0", {-2.0, 0.5, 0}, 24000, {1.0f}},
      {"not-a-number counts as 0", {nan, nan, nan}, 0, {1.0f}},
  };
  native_engine::media::MediaLibrary media;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<float> progress;
    const auto bytes = native_engine::render::render_mix({}, media, {}, RATE, test.range, [&](float done) {
      progress.push_back(done);
      return true;
    });
    // There are two layers to check: the outer one is empty on failure, the inner one when the
    // render was stopped.
    ASSERT_TRUE(bytes && *bytes);
    // The header takes 44 bytes and a frame 6, two channels of 3 bytes, so 120000 frames make
    // 720044 bytes.
    EXPECT_EQ((*bytes)->size(), 44 + test.frames * 6);
    EXPECT_EQ(progress, test.progress);
  }
}

TEST(OfflineRender, StopsWhenProgressSaysSo) {
  native_engine::media::MediaLibrary media;
  std::vector<float> progress;
  const auto bytes = native_engine::render::render_mix({}, media, {}, RATE, {0, 10, 0}, [&](float done) {
    progress.push_back(done);
    return false;
  });
  // Stopping is not a failure: the outer result holds, and only the file inside is absent.
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(*bytes);
  // Asked once, after the twelfth 4096-frame block passed the first second.
  EXPECT_EQ(progress, std::vector<float>{12 * 4096 / 480000.0f});
}

// As on the output thread, subnormal numbers are flushed while the mix renders; the thread's own
// mode is back afterwards.
TEST(OfflineRender, FlushesSubnormalsOnlyWhileRendering) {
  // Bit 15 of the SSE control register turns subnormal results into zero, bit 6 subnormal inputs.
  constexpr unsigned flush_modes = 0x8040;
  const unsigned before = _mm_getcsr();
  // Both modes are cleared first; had the thread been flushing already, the check during the
  // render would prove nothing.
  _mm_setcsr(before & ~flush_modes);
  native_engine::media::MediaLibrary media;
  unsigned during = 0;
  const auto bytes = native_engine::render::render_mix({}, media, {}, RATE, {0, 1.5, 0}, [&](float) {
    // A later call overwrites an earlier one, so the modes must still be on at the last progress
    // call.
    during = _mm_getcsr();
    return true;
  });
  const unsigned after = _mm_getcsr();
  // Restored before the first ASSERT, which could leave the test early and pass the changed mode
  // on to later ones.
  _mm_setcsr(before);
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(during & flush_modes, flush_modes);
  EXPECT_EQ(after & flush_modes, 0u);
}

TEST(OfflineRender, RefusesARangeTooLongForAWavFile) {
  native_engine::media::MediaLibrary media;
  int asked = 0;
  // A billion seconds would take 2.88e14 bytes, while a WAV file states its sizes in 32 bits.
  const auto bytes = native_engine::render::render_mix({}, media, {}, RATE, {0, 1e9, 0}, [&](float) {
    ++asked;
    return true;
  });
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().find("The audio is too long for a WAV file"), 0u) << bytes.error();
  // The refusal comes before rendering starts, so progress is never asked.
  EXPECT_EQ(asked, 0);
}

// A job thread must get a failure text back, never an exception that ends it unreported.
TEST(OfflineRender, RunningOutOfMemoryWhileBuildingIsAFailure) {
  native_engine::media::MediaLibrary media;
  // A reverb's impulse is far larger than the mix of a tenth of a second.
  const auto project = read_project(R"({"lanes": [{"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false,
      "inserts": [{"id": "r", "type": "reverb", "enabled": true, "params": {"decaySeconds": 12}}]}]})");
  // Set up only after the project is read, so that reading is not affected. The mix itself needs
  // 4800 frames, or 28844 bytes with its header, well under the limit of 262144.
  const harmalux::testing::FailLargeAllocations exhausted(256 * 1024);
  const auto bytes = native_engine::render::render_mix(project, media, {}, RATE, {0, 0.1, 0}, [](float) { return true; });
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "There is not enough memory to render the mix");
}

TEST(OfflineRender, TheFileHoldsTheMixAtItsPlace) {
  native_engine::media::MediaLibrary media;
  add_test_clips(media);
  const auto project = read_project(R"({"lanes": [{"id": "a", "gain": 1, "pan": 0, "mute": false, "solo": false,
      "clips": [{"key": "stereo", "start": 1.5, "offset": 0, "length": 1, "gain": 1}]}]})");
  // One second and a tail of a quarter make the 60000 frames expected below.
  const auto bytes = native_engine::render::render_mix(project, media, {}, RATE, {1.0, 2.0, 0.25}, [](float) { return true; });
  ASSERT_TRUE(bytes && *bytes);
  const std::vector<std::uint8_t>& file = **bytes;
  ASSERT_GE(file.size(), 44u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
  EXPECT_EQ(file[22], 2);   // channels
  EXPECT_EQ(file[34], 24);  // bits
  const Stereo out = decode_wav(file);
  ASSERT_EQ(out.left.size(), 60000u);
  EXPECT_EQ(first_sound(out.left), 24000u);  // 1.5 s is 0.5 s into the render
  // The two channels differ in level, so swapped channels would show.
  EXPECT_NEAR(level_at(out.left, 1.0), 0.5f, 1e-4f);
  EXPECT_NEAR(level_at(out.right, 1.0), 0.25f, 1e-4f);
}

}  // namespace
