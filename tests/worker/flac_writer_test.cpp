/*
 * Tests the conversion of float samples to 24-bit integers, then the files write_flac makes from
 * them. The flac and metaflac programs act as independent readers of the result. The round trip
 * computes its expected samples with flac_sample, so it proves the encoding and relies on the
 * table test for the conversion itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "worker/audio.h"
#include "worker_fixtures.h"

namespace harmalux_ml::audio {
namespace {

using harmalux_ml::testing::decode_with_flac;
using harmalux_ml::testing::read_text;
using harmalux_ml::testing::run_tool;

TEST(FlacWriter, SamplesBecome24BitIntegers) {
  struct Case {
    float value;
    std::int32_t sample;
  };
  // Full scale is 8388607 in both directions, so -8388608 is never expected here. Half scale is
  // 4194303.5 and must round to 4194304, not truncate. Values beyond full scale, infinity
  // included, are clamped, and NaN becomes silence.
  const std::vector<Case> cases = {{1.0f, 8388607},
                                   {-1.0f, -8388607},
                                   {0.5f, 4194304},
                                   {-0.5f, -4194304},
                                   {2.0f, 8388607},
                                   {-std::numeric_limits<float>::infinity(), -8388607},
                                   {std::numeric_limits<float>::quiet_NaN(), 0},
                                   {0.0f, 0},
                                   {1.0f / 8388607.0f, 1}};
  for (const auto& c : cases) EXPECT_EQ(flac_sample(c.value), c.sample) << c.value;
}

TEST(FlacWriter, RoundTripIsExactWithFullHeaderTotals) {
  const auto dir = harmalux::testing::scratch_dir("flac-round-trip");
  const std::size_t frames = 10000;
  std::vector<float> left(frames);
  std::vector<float> right(frames + 5, 0.75f);  // a longer right channel is cut to the left's length
  for (std::size_t i = 0; i < frames; ++i) {
    // The factor 1.2 drives the peaks past full scale, so clamping is tested within a real stream
    // too.
    left[i] = std::sin(static_cast<float>(i) * 0.01f) * 1.2f;
    right[i] = std::cos(static_cast<float>(i) * 0.003f) * 0.5f;
  }
  left[7] = std::numeric_limits<float>::quiet_NaN();
  const auto path = dir / "stem.flac";
  std::ofstream(path) << "an older file that must be replaced";
  ASSERT_TRUE(write_flac(path.string(), left, right));

  const auto decoded = decode_with_flac(path);
  // The decoded samples are interleaved, left then right: 20000 values for 10000 frames.
  ASSERT_EQ(decoded.size(), frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(decoded[2 * i], flac_sample(left[i])) << i;
    ASSERT_EQ(decoded[2 * i + 1], flac_sample(right[i])) << i;
  }
  // The stream header: totals, format, fixed blocks, and an MD5 the flac program verifies.
  const auto info = dir / "info.txt";
  // The paths arrive as $0 and $1, so the shell does not parse their characters.
  ASSERT_EQ(run_tool({"sh", "-c",
                      "metaflac --show-total-samples --show-sample-rate --show-channels --show-bps "
                      "--show-min-blocksize --show-max-blocksize \"$0\" > \"$1\"",
                      path.string(), info.string()}),
            0);
  // Both block sizes read 4096, because the shorter last block does not count towards the minimum.
  EXPECT_EQ(read_text(info), "10000\n44100\n2\n24\n4096\n4096\n");
  EXPECT_EQ(run_tool({"flac", "-t", "-s", path.string()}), 0);
  // Frames of 4096, 4096 and 1808 samples.
  ASSERT_EQ(run_tool({"flac", "-a", "-s", "-f", "-o", (dir / "analysis.txt").string(), path.string()}), 0);
  const std::string analysis = read_text(dir / "analysis.txt");
  std::vector<int> blocks;
  for (std::size_t at = analysis.find("blocksize="); at != std::string::npos; at = analysis.find("blocksize=", at + 1)) {
    // Skips the 10 characters of "blocksize="; stoi stops at the first character that is not a
    // digit.
    blocks.push_back(std::stoi(analysis.substr(at + 10)));
  }
  // 10000 - 2 * 4096 leaves 1808 for the last frame.
  EXPECT_EQ(blocks, (std::vector<int>{4096, 4096, 1808}));
}

TEST(FlacWriter, UnwritablePathsGiveTheSystemsReason) {
  const auto dir = harmalux::testing::scratch_dir("flac-failures");
  const std::vector<float> samples(100, 0.1f);
  struct Case {
    std::string path;
    std::string text;
  };
  // The first path lies in a folder that does not exist, which the writer must not create; the
  // second names a folder itself.
  const std::vector<Case> cases = {
      {(dir / "absent" / "stem.flac").string(), "No such file or directory"},
      {dir.string(), "Is a directory"},
  };
  for (const auto& c : cases) {
    auto written = write_flac(c.path, samples, samples);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "cannot write " + c.path + ": " + c.text);
  }
}

}  // namespace
}  // namespace harmalux_ml::audio
