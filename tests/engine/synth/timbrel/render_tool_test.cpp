// The bench tool timbrel_render against the note it was asked for, and against fluidsynth
// rendering the same song as an outside reference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/engine/synth/timbrel/signal_measures.h"
#include "tests/support/test_paths.h"

namespace timbrel {
namespace {

namespace fs = std::filesystem;

// One note: program 0, key 69 at velocity 100 from 0.5 s to 1.0 s, at 120 bpm and 480 ticks a beat.
void write_song(const fs::path& path) {
  // Delta times are variable-length: 0x83 0x60 is 3 * 128 + 96 = 480 ticks, one beat. With no
  // tempo event the MIDI default of 120 bpm applies, making that 0.5 s.
  std::vector<std::uint8_t> track = {0x00, 0xC0, 0x00,                     // program change
                                     0x83, 0x60, 0x90, 69, 100,            // 480 ticks, note on
                                     0x83, 0x60, 0x80, 69, 0,              // 480 ticks, note off
                                     0x00, 0xFF, 0x2F, 0x00};
  // The track's length goes into the last byte of a four-byte big-endian field, so the track must
  // stay below 256 bytes; it has 17.
  std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k', 0, 0, 0,
                                    static_cast<std::uint8_t>(track.size())};
  file.insert(file.end(), track.begin(), track.end());
  // The temporary stream closes at the end of the statement, so the song is on disk before the
  // tool starts.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

struct Wav {
  int channels = 0, rate = 0, bits = 0;
  // A sum, not an average, so magnitudes can reach 2.
  std::vector<float> mono;  // left + right
};

Wav read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> b(fs::file_size(path));
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  Wav wav;
  auto u16 = [&](std::size_t at) { return b[at] | (b[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (u16(at + 2) << 16)); };
  // Chunks start after the 12 bytes of RIFF code, size and form type.
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::string id(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at) + 4);
    auto size = u32(at + 4);
    if (id == "fmt ") {
      // Offsets count from the chunk's ID: 8 bytes of header, then 2 of format tag.
      wav.channels = u16(at + 10);
      wav.rate = static_cast<int>(u32(at + 12));
      wav.bits = u16(at + 22);
    } else if (id == "data") {
      // Needs the format chunk to come before the data, as the frame size derives from it: 24-bit
      // stereo gives 6 bytes.
      auto bytes = static_cast<std::size_t>(wav.bits / 8);
      auto frame = bytes * static_cast<std::size_t>(wav.channels);
      // Limited by the file's length as well as the declared size; an incomplete last frame is
      // dropped.
      for (std::size_t f = at + 8; f + frame <= std::min<std::size_t>(b.size(), at + 8 + size); f += frame) {
        float sum = 0;
        for (std::size_t c = 0; c < static_cast<std::size_t>(wav.channels); ++c) {
          auto p = f + c * bytes;
          // Three bytes are placed at the top of 32 bits and shifted back to extend the sign: 00
          // 00 80 becomes -8388608, which scales to -1.
          std::int32_t v = bytes == 3 ? (b[p] << 8 | b[p + 1] << 16 | b[p + 2] << 24) >> 8 : static_cast<std::int16_t>(u16(p));
          sum += static_cast<float>(v) / (bytes == 3 ? 8388608.0f : 32768.0f);
        }
        wav.mono.push_back(sum);
      }
    }
    // Chunks are padded to even length: size 5 advances by 14.
    at += 8 + size + size % 2;
  }
  return wav;
}

TEST(RenderTool, RendersTheNoteItWasAskedFor) {
  auto tool = harmalux::testing::binary_dir() / "bench" / "timbrel_render";
  if (!fs::exists(tool)) GTEST_SKIP() << "timbrel_render is built with the benchmarks";
  auto dir = harmalux::testing::scratch_dir("render-tool");
  write_song(dir / "song.mid");
  auto command = tool.string() + " /usr/share/sounds/sf2/TimGM6mb.sf2 " + (dir / "song.mid").string() + " " +
                 (dir / "timbrel.wav").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto ours = read_wav(dir / "timbrel.wav");
  EXPECT_EQ(std::tuple(ours.channels, ours.rate, ours.bits), std::tuple(2, 48000, 24));
  auto onset = testing::onset(ours.mono);
  EXPECT_NEAR(static_cast<double>(onset), 24000.0, 480.0);  // 0.5 s, within 10 ms
  // Starts 0.1 s after the onset, past the attack, and spans 85 ms, well within the held half
  // second.
  double pitch = testing::fundamental(std::span(ours.mono).subspan(onset + 4800, 4096), 48000);
  EXPECT_NEAR(pitch, 440.0, 2.0);
  // The render goes on until the note has died away, and stops there.
  ASSERT_GT(ours.mono.size(), 48000u);
  EXPECT_LT(std::fabs(ours.mono.back()), 1e-3f);

  // The checks above have already run by now; only the comparison is skipped.
  if (std::system("command -v fluidsynth >/dev/null 2>&1") != 0) GTEST_SKIP() << "no fluidsynth to compare with";
  auto reference = "fluidsynth -ni -F " + (dir / "fluid.wav").string() + " -r 48000 /usr/share/sounds/sf2/TimGM6mb.sf2 " +
                   (dir / "song.mid").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(reference.c_str()), 0);
  auto theirs = read_wav(dir / "fluid.wav");
  auto their_onset = testing::onset(theirs.mono);
  EXPECT_NEAR(static_cast<double>(onset), static_cast<double>(their_onset), 240.0);  // within 5 ms
  double their_pitch = testing::fundamental(std::span(theirs.mono).subspan(their_onset + 4800, 4096), 48000);
  // Half a percent is about 2.2 Hz at 440, or 9 cents.
  EXPECT_NEAR(pitch, their_pitch, their_pitch * 0.005);
}

}  // namespace
}  // namespace timbrel
