/*
 * Checks the decoder against files that ffmpeg and sox make on the spot, so both tools must be
 * installed. Tones of known pitch and level go through decode, and the samples that come back are
 * measured rather than compared one by one, since lossy codecs change them. Further tests feed it
 * foreign, cut and falsely labelled bytes and compare the error text or the frame count. The last
 * ones check the helpers for reserving memory, reading a name's extension and storing 16-bit
 * samples.
 */
#include "engine/media/audio_decoder.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture_tools.h"
#include "tests/support/test_paths.h"

namespace native_engine::media {
namespace {

using harmalux::testing::read_bytes;
using harmalux::testing::run_tool;

// 440 Hz on the left and 660 Hz on the right (the left alone when mono).
std::filesystem::path make_tone(const std::string& file, int channels, int rate,
                                const std::string& codec_args, int seconds = 1) {
  // One folder is made on the first call and shared by later ones. Files are overwritten without
  // asking, so two tones that must exist together need different names.
  static const auto dir = harmalux::testing::scratch_dir("audio_decoder");
  const auto path = dir / file;
  // Both tones are always offered as inputs; the mono graph below simply leaves the second unused.
  const std::string tones = fmt::format(
      "-f lavfi -i sine=frequency=440:sample_rate={0}:duration={1} "
      "-f lavfi -i sine=frequency=660:sample_rate={0}:duration={1} ",
      rate, seconds);
  std::string graph = channels == 1 ? "[0:a]anull" : "[0:a][1:a]amerge=inputs=2";
  // Six channels repeat the two tones in turn, so the first pair sounds just like a stereo file
  // and the same pitch and level checks apply.
  if (channels == 6) graph += ",pan=5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1";
  const bool made = run_tool(fmt::format("ffmpeg -y -nostdin -fflags +bitexact {} -filter_complex '{}' -ar {} {} '{}'",
                                         tones, graph, rate, codec_args, path.string()));
  // An ASSERT cannot be used in a function that returns a value, so after a failure the path is
  // still returned and the caller goes on with it.
  EXPECT_TRUE(made) << file;
  return path;
}

// Each channel as float, whatever the storage.
std::vector<float> channel(const ClipAudio& audio, int which) {
  std::vector<float> out;
  std::visit(
      [&](const auto& samples) {
        // Samples lie in left and right pairs even for mono sources, so a channel is every second
        // value from its own index.
        for (std::size_t i = static_cast<std::size_t>(which); i < samples.size(); i += 2) {
          // Chosen at compile time for each storage type. Dividing by 32768 maps the lowest 16-bit
          // value, -32768, to exactly -1.
          if constexpr (std::is_same_v<std::decay_t<decltype(samples[0])>, float>) out.push_back(samples[i]);
          else out.push_back(static_cast<float>(samples[i]) / 32768.0f);
        }
      },
      audio.samples);
  return out;
}

// Pitch from rising zero crossings over the middle half, where codec edges cannot reach.
double pitch(const std::vector<float>& samples, std::uint32_t rate) {
  // For one second at 44100 Hz the window runs from 11025 to 33075, half a second. A 440 Hz tone
  // rises through zero about 220 times there, and 220 * 44100 / 22050 = 440. One crossing more or
  // less moves the result by 2 Hz, which the tolerance of 5 allows for.
  const std::size_t from = samples.size() / 4;
  const std::size_t to = samples.size() * 3 / 4;
  int rising = 0;
  // Starts one past the window's edge because each step looks back one sample. Below zero and then
  // zero or above counts a sample of exactly zero once, not twice.
  for (std::size_t i = from + 1; i < to; ++i)
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) ++rising;
  return rising * static_cast<double>(rate) / static_cast<double>(to - from);
}

// Level over the middle half: each tone is a sine of amplitude 1/8. Lossy codecs may lose a few
// per cent; a wrong sample scale is off by a factor of two or more.
double rms(const std::vector<float>& samples) {
  // Needs at least two samples; with fewer the window is empty and the mean is 0 / 0.
  const std::size_t from = samples.size() / 4;
  const std::size_t to = samples.size() * 3 / 4;
  double energy = 0;
  for (std::size_t i = from; i < to; ++i) energy += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(energy / static_cast<double>(to - from));
}
// A sine's RMS is its amplitude over the square root of two, here about 0.088.
const double tone_rms = 0.125 / std::sqrt(2.0);

// One file for ffmpeg to write, and what decode must report about it.
struct ToneCase {
  std::string file;
  int channels;
  int rate;
  std::string codec_args;
  bool sixteen;  // stored as 16-bit
  bool exact;    // lossless: every frame comes back
};

TEST(AudioDecoder, DecodesEachFormatToItsLengthChannelsAndPitch) {
  // Sources of 16 bits and the lossy codecs are expected in 16-bit storage, while 24-bit and float
  // sources must stay float so that no precision is lost.
  const std::vector<ToneCase> cases = {
      {"mono16.wav", 1, 44100, "-c:a pcm_s16le", true, true},
      {"stereo24.wav", 2, 48000, "-c:a pcm_s24le", false, true},
      {"stereo_float.wav", 2, 44100, "-c:a pcm_f32le", false, true},
      {"six.wav", 6, 48000, "-c:a pcm_s16le", true, true},
      {"stereo.mp3", 2, 44100, "-c:a libmp3lame -b:a 192k", true, false},
      {"mono.mp3", 1, 48000, "-c:a libmp3lame", true, false},
      {"stereo_aac.m4a", 2, 48000, "-c:a aac -b:a 192k", true, false},
      {"mono_aac.mp4", 1, 44100, "-c:a aac", true, false},
      {"stereo_alac.m4a", 2, 44100, "-c:a alac", true, true},
      {"mono_alac24.m4a", 1, 48000, "-c:a alac -sample_fmt s32p", false, true},
      {"stereo.ogg", 2, 44100, "-c:a libvorbis", true, false},
      {"mono.ogg", 1, 48000, "-c:a libvorbis", true, false},
      {"stereo16.flac", 2, 48000, "-c:a flac", true, true},
      {"mono24.flac", 1, 44100, "-c:a flac -sample_fmt s32", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = make_tone(c.file, c.channels, c.rate, c.codec_args);
    const auto decoded = decode(read_bytes(path), c.file);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    const ClipAudio& audio = *decoded;
    EXPECT_EQ(audio.sample_rate, static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(audio.mono, c.channels == 1);
    EXPECT_EQ(std::holds_alternative<std::vector<std::int16_t>>(audio.samples), c.sixteen);
    std::visit([&](const auto& samples) { EXPECT_EQ(samples.size(), 2 * audio.frames); }, audio.samples);
    // The tones last one second, so a lossless file has exactly as many frames as its sample rate.
    if (c.exact) EXPECT_EQ(audio.frames, static_cast<std::uint64_t>(c.rate));
    else EXPECT_NEAR(static_cast<double>(audio.frames), c.rate, 2500.0);  // codec priming and padding

    const auto left = channel(audio, 0);
    const auto right = channel(audio, 1);
    EXPECT_NEAR(pitch(left, audio.sample_rate), 440.0, 5.0);
    EXPECT_NEAR(rms(left), tone_rms, 0.1 * tone_rms);
    if (c.channels == 1) {
      // Mono is copied to both sides, so the two must match to the last bit, not merely in pitch.
      EXPECT_EQ(left, right);
    } else {
      EXPECT_NEAR(pitch(right, audio.sample_rate), 660.0, 5.0);
      EXPECT_NEAR(rms(right), tone_rms, 0.1 * tone_rms);
    }
  }
}

// Finds where the first "data" tag starts. The tag and its size field take 8 bytes, so a cut at
// this offset plus 8 keeps the whole header and no samples. The string is built from a range
// because WAV headers contain zero bytes.
std::size_t data_offset(const std::vector<std::uint8_t>& wav) {
  const std::string text(wav.begin(), wav.end());
  return text.find("data");
}

TEST(AudioDecoder, RefusesWhatItDoesNotReadWithTheFailureTexts) {
  const auto dir = harmalux::testing::scratch_dir("audio_decoder_refusals");
  const auto wav = read_bytes(make_tone("cut.wav", 2, 48000, "-c:a pcm_s16le"));
  const auto flac = read_bytes(make_tone("cut.flac", 2, 48000, "-c:a flac"));
  const auto opus = read_bytes(make_tone("opus.ogg", 2, 48000, "-c:a libopus"));
  const auto aiff = read_bytes(make_tone("tone.aiff", 2, 48000, ""));
  // Trimming to zero length leaves a valid WAV header that announces no samples, unlike the cut
  // files below, whose headers promise more than they hold.
  ASSERT_TRUE(run_tool(fmt::format("sox -n -r 44100 -c 1 -b 16 '{}' trim 0 0", (dir / "empty.wav").string())));
  const auto empty_wav = read_bytes(dir / "empty.wav");

  auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // Takes its bytes by value, so the original can be cut again at another place.
  auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::string name;
    std::string expected_start;
  };
  // The expected texts tell three stages apart: the container is not recognised, the container is
  // read but its codec has no decoder, or both are fine and no frame follows. Playlists and concat
  // scripts only name other files, so they must stop at the first stage. The WAV cut at 20 bytes
  // ends before the fields of its format chunk. The FLAC cut at 42 keeps the 4-byte marker, a
  // 4-byte block header and the 34-byte STREAMINFO.
  const std::vector<Case> cases = {
      {"text", text(std::string(4000, 'a') + "\nplain words, not audio\n"), "notes.txt",
       "Not an audio file the engine reads: "},
      {"nothing", {}, "clip.wav", "Not an audio file the engine reads: "},
      {"playlist", text("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n"),
       "list.m3u8", "Not an audio file the engine reads: "},
      {"concat script", text("ffconcat version 1.0\nfile /etc/passwd\n"), "list.ffconcat",
       "Not an audio file the engine reads: "},
      {"format not accepted", aiff, "tone.aiff", "Not an audio file the engine reads: "},
      {"codec not accepted", opus, "opus.ogg", "No decoder for this audio: opus"},
      {"header without frames", empty_wav, "empty.wav", "The file holds no audio"},
      {"header cut short", cut(wav, 20), "cut.wav", "Not an audio file the engine reads: "},
      {"wav header only", cut(wav, data_offset(wav) + 8), "cut.wav", "The file holds no audio"},
      {"flac header cut short", cut(flac, 42), "cut.flac", "Not an audio file the engine reads: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decoded = decode(c.bytes, c.name);
    ASSERT_FALSE(decoded.has_value());
    // Searching backwards from position 0 can match only at the very start, so the text may go on
    // with details after it.
    EXPECT_EQ(decoded.error().rfind(c.expected_start, 0), 0u) << decoded.error();
  }
}

TEST(AudioDecoder, TruncatedFilesKeepWhatArrived) {
  for (const std::string file : {"half.wav", "half.flac", "half.mp3", "half.ogg"}) {
    SCOPED_TRACE(file);
    // With no codec arguments ffmpeg picks the codec from the file's extension. Four seconds are
    // 192000 frames, so half the bytes should give about 96000, well between the bounds below.
    const auto path = make_tone(file, 2, 48000, "", 4);
    auto bytes = read_bytes(path);
    bytes.resize(bytes.size() / 2);
    const auto decoded = decode(bytes, file);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_GT(decoded->frames, 24000u);  // compressed headers take part of the first half
    EXPECT_LT(decoded->frames, 144000u);
  }
}

// The WAV family's 64-bit header declares 2^60 frames at 768 kHz over a few real frames.
std::vector<std::uint8_t> rf64_claiming_forever(std::uint32_t real_frames) {
  std::vector<std::uint8_t> out;
  auto tag = [&](const char* s) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(s[i]));
  };
  // Writes the low byte first, as WAV wants: le(8, 2) gives 08 00.
  auto le = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const std::uint32_t rate = 768000;
  // In RF64 a 32-bit size of all ones means that the true size stands in the ds64 chunk.
  tag("RF64"); le(0xFFFFFFFF, 4); tag("WAVE");
  // The 28 bytes of ds64 are three 8-byte counts, for the file, the data and the frames, and a
  // 4-byte table length, here 0.
  tag("ds64"); le(28, 4); le(std::uint64_t{1} << 61, 8); le(std::uint64_t{1} << 62, 8);
  le(std::uint64_t{1} << 60, 8); le(0, 4);
  // Format 3 is float. Two channels of 32 bits make 8 bytes a frame, hence the byte rate of eight
  // times the sample rate.
  tag("fmt "); le(16, 4); le(3, 2); le(2, 2); le(rate, 4); le(rate * 8, 4); le(8, 2); le(32, 2);
  tag("data"); le(0xFFFFFFFF, 4);
  for (std::uint32_t i = 0; i < 2 * real_frames; ++i) le(0x3F000000, 4);  // 0.5
  return out;
}

TEST(AudioDecoder, AbsurdDeclaredLengthReservesOnlyWhatThePayloadHolds) {
  const auto decoded = decode(rf64_claiming_forever(100), "forever.wav");
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // The payload decides: 100 frames come back, although the header claims 2^60.
  EXPECT_EQ(decoded->frames, 100u);
  EXPECT_EQ(decoded->sample_rate, 768000u);

  struct Case {
    std::optional<std::uint64_t> declared;
    std::uint32_t rate;
    std::size_t bytes;
    std::uint64_t expected;
  };
  const std::uint64_t three_hours_at_48k = 48000ull * 10800;
  // The smallest of three figures wins: the declared frames, three hours at the given rate, and
  // the payload's size in bytes. Twelve hours are thus cut to three, and 2^60 frames over 1000
  // bytes to 1000. An undeclared length reserves nothing. At the highest rate, three hours of
  // frames no longer fit in 32 bits.
  const std::vector<Case> cases = {
      {std::nullopt, 48000, 1 << 20, 0},
      {48000, 48000, 1 << 20, 48000},
      {three_hours_at_48k * 4, 48000, std::size_t{1} << 40, three_hours_at_48k},
      {std::uint64_t{1} << 60, 768000, 1000, 1000},
      {std::uint64_t{1} << 60, 0xFFFFFFFF, 1000, 1000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reservation_frames(c.declared, c.rate, c.bytes), c.expected);
}

TEST(AudioDecoder, ExtensionHintAndSixteenBitStorage) {
  // The hint is what follows the last dot, its letter case kept, when it has at most five
  // characters. A name without a dot is its own hint, and a closing dot gives an empty one, which
  // differs from none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> hints = {
      {"take.final.WAV", "WAV"}, {"recording.flac2024", std::nullopt}, {"kick", "kick"},
      {"a.abcde", "abcde"},      {"a.abcdef", std::nullopt},            {"trailing.", ""},
  };
  for (const auto& [name, hint] : hints) EXPECT_EQ(extension_hint(name), hint) << name;

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Samples are scaled by 32768 and held within the 16-bit range, so 1.0 becomes 32767 while -1.0
  // reaches -32768. Halves round away from zero on both sides, and NaN becomes silence.
  const std::vector<std::pair<float, std::int16_t>> stored = {
      {1.0f, 32767},  {-1.0f, -32768},         {0.5f, 16384}, {2.0f, 32767},
      {-3.0f, -32768}, {0.5f / 32768.0f, 1}, {-0.5f / 32768.0f, -1}, {nan, 0},
  };
  for (const auto& [sample, expected] : stored) EXPECT_EQ(sixteen_bit(sample), expected) << sample;
}

}  // namespace
}  // namespace native_engine::media
