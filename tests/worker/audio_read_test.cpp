/*
 * Tests the audio reader and its resampler against signals whose samples are known. Most tests
 * build tones, write them to a scratch folder with make_audio and a chosen codec, and read the
 * file back; the resampler tests pass samples in directly. Length, alignment and sample error are
 * checked separately, because a shifted or shortened result could pass one of them alone. Where
 * the rate changes, the reference is generated at 44100 instead of being converted, so the
 * converter is not compared with itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "worker/audio.h"
#include "worker_fixtures.h"

namespace harmalux_ml::audio {
namespace {

using harmalux_ml::testing::make_audio;
using harmalux_ml::testing::tone;
using harmalux_ml::testing::tones;

// The lag (in frames, within +-limit) at which `decoded` best matches `reference`.
int best_lag(const std::vector<float>& decoded, const std::vector<float>& reference, int limit) {
  // Each lag is scored by the sum of products of the overlapping samples. A positive result means
  // `decoded` runs late. Only a strictly higher score replaces the best, so a tie keeps the lower
  // lag.
  int best = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  for (int lag = -limit; lag <= limit; ++lag) {
    double score = 0;
    // Skips 200 frames at each end, so with equal lengths and a limit of 16 each lag sums the same
    // number of products. Writing i + 200 on the left avoids unsigned wraparound for a short
    // reference. With 400 frames or fewer nothing is summed and the result is -limit.
    for (std::size_t i = 200; i + 200 < reference.size(); ++i) {
      const auto j = static_cast<std::ptrdiff_t>(i) + lag;
      if (j >= 0 && j < static_cast<std::ptrdiff_t>(decoded.size())) score += decoded[j] * reference[i];
    }
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

// The largest sample difference, leaving out `margin` frames at both ends of the reference. It
// compares only where both signals have samples, so callers check the length on their own.
float max_error(const std::vector<float>& decoded, const std::vector<float>& reference, std::size_t margin) {
  float worst = 0;
  for (std::size_t i = margin; i + margin < reference.size() && i < decoded.size(); ++i) {
    worst = std::fmax(worst, std::fabs(decoded[i] - reference[i]));
  }
  return worst;
}

// `tolerance` bounds the sample error away from the edges. It is widest for the 8-bit codecs and
// tightest for the cases already at 44100, which need no rate conversion.
struct LosslessCase {
  const char* name;
  const char* extension;
  std::vector<std::string> options;
  unsigned rate;
  float tolerance;
};

TEST(AudioRead, LosslessFormatsGiveTheExactLengthAlignedAt441kHz) {
  const std::vector<LosslessCase> cases = {
      {"wav_s16_44100", "wav", {"-c:a", "pcm_s16le"}, 44100, 1e-4f},
      {"wav_u8_22050", "wav", {"-c:a", "pcm_u8"}, 22050, 0.02f},
      {"wav_s24_48000", "wav", {"-c:a", "pcm_s24le"}, 48000, 2e-3f},
      {"wav_s32_96000", "wav", {"-c:a", "pcm_s32le"}, 96000, 2e-3f},
      {"wav_f32_32000", "wav", {"-c:a", "pcm_f32le"}, 32000, 2e-3f},
      {"wav_f64_88200", "wav", {"-c:a", "pcm_f64le"}, 88200, 2e-3f},
      {"wav_alaw_8000", "wav", {"-c:a", "pcm_alaw"}, 8000, 0.05f},
      {"wav_mulaw_16000", "wav", {"-c:a", "pcm_mulaw"}, 16000, 0.05f},
      {"flac_48000", "flac", {"-c:a", "flac", "-sample_fmt", "s32"}, 48000, 2e-3f},
      {"m4a_alac_44100", "m4a", {"-c:a", "alac"}, 44100, 1e-4f},
      {"mov_pcm_s24be_48000", "mov", {"-c:a", "pcm_s24be"}, 48000, 2e-3f},
  };
  const auto dir = harmalux::testing::scratch_dir("audio-read-lossless");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // About three quarters of a second, plus 17 frames so that lengths do not always convert
    // evenly. At 48000 this gives 36017 frames, and 36017 * 44100 / 48000 = 33090.6, so 33090 are
    // expected.
    const std::size_t frames = c.rate * 3 / 4 + 17;
    const auto path = dir / (std::string(c.name) + "." + c.extension);
    ASSERT_TRUE(make_audio(path, tones(2, frames, c.rate), c.rate, c.options));
    auto decoded = read(path.string());
    ASSERT_TRUE(decoded) << decoded.error();
    // Multiplying first, in 64 bits, leaves a single truncation at the end; dividing first would
    // lose frames.
    const auto expected = static_cast<std::size_t>(std::uint64_t{frames} * 44100 / c.rate);
    EXPECT_EQ(decoded->left.size(), expected);
    EXPECT_EQ(decoded->right.size(), expected);
    const auto reference = tones(2, expected, 44100.0);
    EXPECT_EQ(best_lag(decoded->left, reference[0], 16), 0);
    EXPECT_EQ(best_lag(decoded->right, reference[1], 16), 0);
    // The converter's filter rings at the edges of the signal; the body must match.
    EXPECT_LT(max_error(decoded->left, reference[0], 400), c.tolerance);
    EXPECT_LT(max_error(decoded->right, reference[1], 400), c.tolerance);
  }
}

TEST(AudioRead, At441kHzTheDecodedSamplesComeBackUnchanged) {
  const auto dir = harmalux::testing::scratch_dir("audio-read-passthrough");
  // Each value is exact in a 32-bit float, so the test can demand equality. The channels differ,
  // so a swap would show.
  const std::vector<std::vector<float>> channels = {{0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.25f},
                                                    {-0.75f, 0.125f, 0.0f, -1.0f, 0.5f, 0.0625f}};
  ASSERT_TRUE(make_audio(dir / "exact.wav", channels, 44100, {"-c:a", "pcm_f32le"}));
  auto decoded = read((dir / "exact.wav").string());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->left, channels[0]);
  EXPECT_EQ(decoded->right, channels[1]);
}

TEST(AudioRead, ChannelLayouts) {
  const auto dir = harmalux::testing::scratch_dir("audio-read-layouts");
  const std::size_t frames = 4410;
  // Mono: both channels carry it.
  ASSERT_TRUE(make_audio(dir / "mono.wav", tones(1, frames, 44100), 44100, {"-c:a", "pcm_f32le"}));
  auto mono = read((dir / "mono.wav").string());
  ASSERT_TRUE(mono) << mono.error();
  EXPECT_EQ(mono->left, mono->right);
  EXPECT_EQ(mono->left, tones(1, frames, 44100)[0]);
  // 5.1: the first two channels of the layout, the rest dropped.
  auto six = tones(2, frames, 44100);
  // The other four channels hold constants from 0.02 to 0.05, far above the 1e-6 allowed below, so
  // mixing any of them in at a noticeable level would fail.
  for (int c = 2; c < 6; ++c) six.emplace_back(frames, 0.01f * static_cast<float>(c));
  ASSERT_TRUE(make_audio(dir / "surround.flac", six, 44100, {"-c:a", "flac", "-sample_fmt", "s32", "-channel_layout", "5.1"}));
  auto surround = read((dir / "surround.flac").string());
  ASSERT_TRUE(surround) << surround.error();
  // No margin is needed here: at 44100 no converter filter disturbs the edges.
  EXPECT_LT(max_error(surround->left, six[0], 0), 1e-6f);
  EXPECT_LT(max_error(surround->right, six[1], 0), 1e-6f);
}

TEST(AudioRead, LossyFormatsKeepTheirEncoderDelayAndPadding) {
  const auto dir = harmalux::testing::scratch_dir("audio-read-lossy");
  const std::size_t frames = 44100;
  struct Case {
    const char* file;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {{"tone.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
                                   {"tone.m4a", {"-c:a", "aac", "-b:a", "192k"}},
                                   {"tone.ogg", {"-c:a", "libvorbis"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(make_audio(dir / c.file, tones(2, frames, 44100), 44100, c.options));
    auto decoded = read((dir / c.file).string());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->left.size(), decoded->right.size());
    // Only a lower bound, since the amount of delay and padding depends on the encoder.
    EXPECT_GE(decoded->left.size(), frames);
  }
  // MP3: every frame of 1152 samples, priming and padding included.
  auto mp3 = read((dir / "tone.mp3").string());
  ASSERT_TRUE(mp3);
  EXPECT_EQ(mp3->left.size() % 1152, 0u);
  // 44100 + 1105 is 45205, so the shortest length that passes both checks is 40 frames, 46080
  // samples. With 39 frames, 44928 samples, the tone would fit but too little priming and padding
  // would remain.
  EXPECT_GT(mp3->left.size(), frames + 1105);
}

TEST(AudioRead, TheContentDecidesOverTheExtension) {
  const auto dir = harmalux::testing::scratch_dir("audio-read-hint");
  ASSERT_TRUE(make_audio(dir / "real.wav", tones(2, 1000, 44100), 44100, {"-c:a", "pcm_s16le"}));
  // The file keeps its WAV content under an MP3 name. Getting exactly 1000 frames back shows that
  // it was read as PCM, without MP3 framing.
  std::filesystem::rename(dir / "real.wav", dir / "named.mp3");
  auto decoded = read((dir / "named.mp3").string());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->left.size(), 1000u);
}

TEST(AudioRead, FailureTexts) {
  const auto dir = harmalux::testing::scratch_dir("audio-read-failures");
  std::ofstream(dir / "notes.txt") << "these are not samples\n";
  ASSERT_TRUE(make_audio(dir / "sound.aiff", tones(2, 1000, 44100), 44100, {"-c:a", "pcm_s16be"}));
  ASSERT_TRUE(make_audio(dir / "sound.opus", tones(2, 48000, 48000), 48000, {"-c:a", "libopus", "-f", "ogg"}));
  // Two channels without samples: a file of a readable kind that holds no audio.
  ASSERT_TRUE(make_audio(dir / "empty.wav", {{}, {}}, 44100, {"-c:a", "pcm_s16le"}));
  // A WAV file whose format chunk, the first after "WAVE", declares 0 frames a second.
  ASSERT_TRUE(make_audio(dir / "rate0.wav", tones(2, 1000, 44100), 44100, {"-c:a", "pcm_s16le"}));
  {
    // Opening for both input and output keeps the existing bytes; output alone would truncate the
    // file.
    std::fstream wav(dir / "rate0.wav", std::ios::in | std::ios::out | std::ios::binary);
    char id[4] = {};
    // The chunk starts at byte 12, after "RIFF", a 4-byte size and "WAVE". Its own id and size
    // take 8 bytes, the format tag and channel count 4 more, which puts the sample rate at byte
    // 24.
    wav.seekg(12).read(id, 4);
    ASSERT_EQ(std::string(id, 4), "fmt ");
    wav.seekp(24).write("\0\0\0\0", 4);
  }
  // The sound is AAC, which the reader accepts in an .m4a file, so the refusal expected below
  // comes from the video stream.
  ASSERT_EQ(harmalux_ml::testing::run_tool({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                            "testsrc=size=64x64:rate=5:duration=1", "-f", "lavfi", "-i",
                                            "sine=duration=1", "-map", "0:v", "-map", "1:a", "-c:v", "mjpeg",
                                            "-c:a", "aac", (dir / "video.mp4").string()}),
            0);
  struct Case {
    std::string file;
    std::string text;
    // True when `text` is the entire message; false when it is only the start and a further reason
    // must follow.
    bool whole;
  };
  const std::vector<Case> cases = {
      {"missing.wav", "cannot open " + (dir / "missing.wav").string() + ": No such file or directory", true},
      {"notes.txt", "not an audio file this app reads: ", false},
      {"sound.aiff", "not an audio file this app reads: aiff files are not read", true},
      {"sound.opus", "cannot decode it: opus is not a codec this app reads", true},
      {"video.mp4", "cannot decode it: mjpeg is not a codec this app reads", true},
      {"empty.wav", "the file has no audio", true},
      {"rate0.wav", "cannot resample: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto decoded = read((dir / c.file).string());
    ASSERT_FALSE(decoded);
    if (c.whole) {
      EXPECT_EQ(decoded.error(), c.text);
    } else {
      EXPECT_TRUE(decoded.error().starts_with(c.text)) << decoded.error();
      EXPECT_GT(decoded.error().size(), c.text.size());
    }
  }
}

TEST(AudioResample, LengthsAndAlignment) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
    std::size_t expected;
  };
  // Lengths round down: 100000 frames at 96000 give 45937.5, so 45937, and 4097 at 8000 give
  // 22584.7, so 22584. One frame at 48000 comes to 0.92 and yields nothing, which must be an empty
  // success, as for empty input.
  const std::vector<Case> cases = {{48000, 48000, 44100}, {22050, 30001, 60002}, {96000, 100000, 45937},
                                   {48000, 1, 0},         {48000, 0, 0},         {8000, 4097, 22584}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames at " << c.rate);
    auto input = tones(2, c.frames, c.rate);
    auto out = resample(input[0], input[1], c.rate);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->left.size(), c.expected);
    EXPECT_EQ(out->right.size(), c.expected);
    // The helpers skip 200 and 400 frames at each end, so the empty results would leave them
    // nothing to compare.
    if (c.expected > 1000) {
      const auto reference = tones(2, c.expected, 44100.0);
      EXPECT_EQ(best_lag(out->left, reference[0], 16), 0);
      EXPECT_LT(max_error(out->left, reference[0], 400), 2e-3f);
    }
  }
}

TEST(AudioResample, ARateOfZeroCannotBeConverted) {
  const std::vector<float> samples(100, 0.5f);
  // The rate is a divisor in the length calculation, so zero must come back as an error value,
  // with the same opening words as for the file that declares it.
  auto out = resample(samples, samples, 0);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("cannot resample: ")) << out.error();
}

}  // namespace
}  // namespace harmalux_ml::audio
