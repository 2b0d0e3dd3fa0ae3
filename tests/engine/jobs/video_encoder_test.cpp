// The video encoder: its rates and command line, the real ffmpeg turning frames into an MP4, and
// the last words of an encoder that fails, however late its error output ends.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/jobs/video_encoder.h"
#include "test_paths.h"

namespace {

using namespace native_engine::jobs;

// Every header in these tests ends in 0 and false, so the cases differ only in size and frame
// rate.
StartHeader header(std::uint32_t width, std::uint32_t height, double fps) { return {width, height, fps, 0, false}; }

// Gives a test a bash program to run in place of ffmpeg. The name picks the scratch folder, so
// each test should pass its own.
std::filesystem::path script(const std::string& name, const std::string& body) {
  const auto path = harmalux::testing::scratch_dir("encoder-" + name) / "encoder.sh";
  // The stream is a temporary, so the file is written out and closed when this statement ends.
  // Running a script that is still open for writing would fail.
  std::ofstream(path) << "#!/bin/bash\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// Takes the arguments that follow the first occurrence of the flag, or none when it is absent. At
// least count arguments must follow the flag, as the end of the list is not checked.
std::vector<std::string> after(const std::vector<std::string>& arguments, const std::string& flag, std::size_t count = 1) {
  const auto found = std::ranges::find(arguments, flag);
  if (found == arguments.end()) return {};
  return {found + 1, found + 1 + static_cast<std::ptrdiff_t>(count)};
}

TEST(VideoEncoder, RatesFollowSizeFrameRateAndQuality) {
  struct Case {
    StartHeader header;
    std::string quality;
    EncoderRates rates;
  };
  // The first rate is pixels times frames a second times a factor: 1920 * 1080 * 30 * 0.11 =
  // 6842880 for high, with 0.16 for very-high and 0.07 for medium. Any other word, or another
  // letter case, counts as high. The first rate is rounded and the next two are 1.5 and 2 times
  // the rounded figure: 101 pixels give 11.11, so 11, then 16.5 cut to 16, then 22. The last
  // number is two seconds of frames: 29.97 gives 59.94, so 60.
  const std::vector<Case> cases{
      {header(1920, 1080, 30), "high", {6842880, 10264320, 13685760, 60}},
      {header(1920, 1080, 30), "anything", {6842880, 10264320, 13685760, 60}},
      {header(1920, 1080, 30), "Very-High", {6842880, 10264320, 13685760, 60}},
      {header(1920, 1080, 30), "very-high", {9953280, 14929920, 19906560, 60}},
      {header(1920, 1080, 30), "medium", {4354560, 6531840, 8709120, 60}},
      // Below one frame a second the rate is that of one, and every frame is a keyframe.
      {header(100, 100, 0.2), "high", {1100, 1650, 2200, 1}},
      {header(3, 1, 1), "high", {0, 0, 0, 2}},
      {header(101, 1, 1), "high", {11, 16, 22, 2}},
      {header(640, 360, 29.97), "high", {759560, 1139340, 1519120, 60}},
  };
  for (const auto& c : cases) EXPECT_EQ(encoder_rates(c.header, c.quality), c.rates) << c.quality << " " << c.header.fps;
}

TEST(VideoEncoder, CommandLineReadsRawFramesAndWritesH264WithTheMixWhenThereIsOne) {
  const auto plain = encoder_arguments(header(1280, 720, 29.97), std::nullopt, "high", "/f/render.mp4");
  // ffmpeg applies options to the input that follows them, so format, pixel layout, size and rate
  // must all stand before "-i"; raw frames carry none of these themselves.
  EXPECT_EQ(std::vector<std::string>(plain.begin(), plain.begin() + 14),
            (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                      "-s", "1280x720", "-r", "29.97", "-i", "pipe:0"}));
  EXPECT_EQ(after(plain, "-c:v"), std::vector<std::string>{"libx264"});
  EXPECT_EQ(after(plain, "-g"), std::vector<std::string>{"60"});
  EXPECT_EQ(after(plain, "-bf"), std::vector<std::string>{"0"});
  EXPECT_EQ(after(plain, "-movflags"), std::vector<std::string>{"+faststart"});
  EXPECT_EQ(plain.back(), "/f/render.mp4");
  for (const std::string absent : {"-map", "-af", "-c:a", "-b:a", "-shortest"}) {
    EXPECT_EQ(std::ranges::count(plain, absent), 0) << absent;
  }
  const auto mixed = encoder_arguments(header(1280, 720, 30), std::filesystem::path("/f/mix.wav"), "high", "/f/render.mp4");
  // A whole rate is written without decimals, while 29.97 above keeps its own.
  EXPECT_EQ(after(mixed, "-r"), std::vector<std::string>{"30"});
  // The mix is read as WAV whatever its bytes look like.
  EXPECT_EQ(after(mixed, "pipe:0", 17),
            (std::vector<std::string>{"-f", "wav", "-i", "/f/mix.wav", "-map", "0:v:0", "-map", "1:a:0", "-af", "apad", "-c:a", "aac",
                                      "-b:a", "320k", "-shortest", "-c:v", "libx264"}));
}

TEST(VideoEncoder, TheRealEncoderMakesAnMp4FromFrames) {
  const auto dir = harmalux::testing::scratch_dir("encoder-real");
  const auto output = dir / "render.mp4";
  auto encoder = Encoder::start("/usr/bin/ffmpeg", header(64, 48, 10), std::nullopt, "high", output);
  ASSERT_TRUE(encoder) << encoder.error();
  // A yuv420p frame is a full-size brightness plane and two quarter-size colour planes: 3072 + 768
  // + 768 = 4608 bytes. Colour at 128 is neutral grey.
  std::vector<std::uint8_t> frame(64 * 48 * 3 / 2, 128);
  for (int i = 0; i < 10; ++i) {
    // Only the brightness plane changes, from 0 in the first frame to 180 in the tenth.
    std::fill(frame.begin(), frame.begin() + 64 * 48, static_cast<std::uint8_t>(i * 20));
    ASSERT_TRUE(encoder->write(frame));
  }
  const auto status = encoder->finish();
  ASSERT_TRUE(status) << status.error();
  // finish hands back a raw wait status, so a normal exit must be told from a signal before the
  // exit code means anything.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << encoder->final_words();
  EXPECT_GT(std::filesystem::file_size(output), 100u);
}

TEST(VideoEncoder, LastWordsAreTheTrimmedEndOfTheErrorOutput) {
  // 7504 characters, two-byte ones among them: the last 1500 characters, not bytes, trimmed.
  const auto program = script("words", "printf '  \\xc3\\xa9%.0s' {1..2500} >&2\nprintf 'x  \\n' >&2\nexit 3\n");
  // The "%.0s" in the script prints nothing but uses up one argument, so printf repeats its text
  // 2500 times: 7500 characters, then "x", two spaces and a newline.
  auto encoder = Encoder::start(program, header(2, 2, 1), std::nullopt, "high", "/dev/null");
  ASSERT_TRUE(encoder) << encoder.error();
  const auto status = encoder->finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  std::string expected = "\xc3\xa9";
  // Of the last 1500 characters, 4 are the closing "x", spaces and newline. The other 1496 are 498
  // groups of three and two left over, a space and one accented letter; trimming drops that space.
  for (int i = 0; i < 498; ++i) expected += "  \xc3\xa9";
  EXPECT_EQ(encoder->final_words(), expected + "x");
}

TEST(VideoEncoder, FinalWordsWaitForTheErrorOutputToEndNotForAFixedTime) {
  // The encoder exits at once; what holds its error output says why 400 ms later.
  const auto program = script("late", "( sleep 0.4; echo 'late: the frame size is wrong' >&2 ) &\nexit 1\n");
  auto encoder = Encoder::start(program, header(2, 2, 1), std::nullopt, "high", "/dev/null");
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->finish());
  // last_words gives what has arrived so far, which is nothing yet; final_words below waits until
  // the background shell, which inherited the error output, has closed it.
  EXPECT_EQ(encoder->last_words(), "");
  EXPECT_EQ(encoder->final_words(), "late: the frame size is wrong");
}

TEST(VideoEncoder, AProgramThatCannotStartFailsWithTheDesignedText) {
  auto encoder = Encoder::start("/nonexistent/ffmpeg", header(2, 2, 1), std::nullopt, "high", "/dev/null");
  // A missing program must show up in start itself, before any frame is written.
  ASSERT_FALSE(encoder);
  EXPECT_TRUE(encoder.error().starts_with("the video encoder did not start (")) << encoder.error();
}

}  // namespace
