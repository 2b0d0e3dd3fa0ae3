/*
 * Checks 24-bit stereo WAV output in three ways: byte by byte against worked values, at the
 * largest frame count the header accepts, and by letting sox decode a written file. The small
 * readers at the top pull little-endian numbers and four-letter tags out of the bytes at fixed
 * offsets. The sox test needs that program installed.
 */
#include "engine/input/wav_writer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/input/take.h"
#include "fixture_tools.h"
#include "tests/support/test_paths.h"

namespace native_engine::input {
namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The top byte is widened before its shift because a value of 0x80 or more moved up 24 bits does
  // not fit a signed int; the lower three bytes fit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::string tag_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at) + 4);
}

TEST(WavWriter, HeaderFieldsAndSampleBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Take take{"lane", {1.0f, -1.0f, 0.5f, nan, 2.0f, -0.25f, 0.0f}, 1.5, 44100};
  const auto bytes = wav_24(take);
  ASSERT_TRUE(bytes);
  const auto& b = *bytes;
  ASSERT_EQ(b.size(), 44u + 18u);  // three whole frames; the odd sample is left out
  EXPECT_EQ(tag_at(b, 0), "RIFF");
  // The RIFF size leaves out its own tag and size field: 62 bytes in all, less 8, is 54.
  EXPECT_EQ(u32_at(b, 4), 18u + 36u);
  EXPECT_EQ(tag_at(b, 8), "WAVE");
  EXPECT_EQ(tag_at(b, 12), "fmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(u16_at(b, 20), 1u);
  EXPECT_EQ(u16_at(b, 22), 2u);
  EXPECT_EQ(u32_at(b, 24), 44100u);
  // A frame is two samples of 3 bytes, so the byte rate is six times the sample rate.
  EXPECT_EQ(u32_at(b, 28), 44100u * 6);
  EXPECT_EQ(u16_at(b, 32), 6u);
  EXPECT_EQ(u16_at(b, 34), 24u);
  EXPECT_EQ(tag_at(b, 36), "data");
  EXPECT_EQ(u32_at(b, 40), 18u);
  const std::vector<std::uint8_t> samples(b.begin() + 44, b.end());
  // Full scale is 8388607 on both sides, so -1.0 becomes -8388607, which is 0x800001 and is stored
  // low byte first as 01 00 80.
  const std::vector<std::uint8_t> expected = {
      0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80,  // 1.0, -1.0
      0x00, 0x00, 0x40, 0x00, 0x00, 0x00,  // 0.5 (4194303.5 rounds up), NaN
      0xFF, 0xFF, 0x7F, 0x00, 0x00, 0xE0,  // 2.0 clamped, -0.25 (-2097152)
  };
  EXPECT_EQ(samples, expected);

  // A take without samples is no error: it gives the bare 44-byte header with a data size of 0.
  const auto empty = wav_24(Take{"lane", {}, 0.0, 48000});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 44u);
  EXPECT_EQ(u32_at(*empty, 4), 36u);
  EXPECT_EQ(u32_at(*empty, 40), 0u);
}

TEST(WavWriter, SizesNeverWrapPastTheFormatsLimit) {
  const auto last = wav_24_header(wav_24_max_frames, 48000);
  ASSERT_TRUE(last);
  const std::vector<std::uint8_t> b(last->begin(), last->end());
  EXPECT_EQ(u32_at(b, 40), wav_24_max_frames * 6);
  EXPECT_EQ(u32_at(b, 4), wav_24_max_frames * 6 + 36);
  // The RIFF size is the data size plus 36, so a sum that wrapped past 32 bits would come out
  // smaller than the data size.
  EXPECT_GE(u32_at(b, 4), u32_at(b, 40));

  const auto too_long = wav_24_header(wav_24_max_frames + 1, 48000);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), fmt::format("The audio is too long for a WAV file: {} frames, at most {}",
                                          wav_24_max_frames + 1, wav_24_max_frames));
}

TEST(WavWriter, SoxReadsTheFileBack) {
  const auto dir = harmalux::testing::scratch_dir("wav_writer");
  std::vector<float> samples;
  // A sine on the left and a constant on the right make swapped or shifted channels show up in the
  // comparison.
  for (int i = 0; i < 4800; ++i) {
    samples.push_back(0.8f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 48000.0)));
    samples.push_back(-0.3f);
  }
  const auto bytes = wav_24(samples, 48000);
  ASSERT_TRUE(bytes);
  harmalux::testing::write_bytes(dir / "take.wav", *bytes);
  ASSERT_TRUE(harmalux::testing::run_tool(fmt::format(
      "sox '{}' -t raw -e floating-point -b 32 -c 2 -r 48000 '{}'", (dir / "take.wav").string(),
      (dir / "back.raw").string())));
  // The raw output has no header, so its bytes can be copied straight into floats once the size
  // matches.
  const auto raw = harmalux::testing::read_bytes(dir / "back.raw");
  ASSERT_EQ(raw.size(), samples.size() * sizeof(float));
  std::vector<float> back(samples.size());
  std::memcpy(back.data(), raw.data(), raw.size());
  // The tolerance is two 24-bit steps, which covers the rounding on writing and the small
  // difference between scaling by 8388607 and by 8388608.
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(back[i], samples[i], 2.0 / 8388608) << i;
}

}  // namespace
}  // namespace native_engine::input
