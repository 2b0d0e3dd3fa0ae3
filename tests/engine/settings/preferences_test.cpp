/*
 * Checks where the settings files lie, how saved values are read back and how they are written,
 * using real files in a scratch folder. The fixture points HOME and XDG_CONFIG_HOME at that folder
 * before a test body runs, so path lookups resolve inside it. Its helpers touch the files
 * directly, so that loading and writing can each be checked without relying on the other. The one
 * test outside the fixture needs no files, as it covers only the clamping of numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/settings/preferences.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

namespace native_engine::settings {
namespace {

namespace fs = std::filesystem;

class PreferencesTest : public ::testing::Test {
 protected:
  // Both variables are set, yet folder() expects home_/config and not a path derived from HOME, so
  // these tests also show that XDG_CONFIG_HOME takes precedence.
  void SetUp() override {
    home_ = harmalux::testing::scratch_dir("preferences");
    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
  }

  fs::path folder() const { return home_ / "config" / "Harmalux"; }

  // An ofstream does not create parent folders, hence the call before it. The temporary stream is
  // closed at the end of its statement, so the file is complete before a test loads it.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(folder() / name, std::ios::binary) << text;
  }

  std::string contents(const std::string& name) const {
    std::ifstream in(folder() / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path home_;
  harmalux::testing::ScopedEnv env_;
};

TEST_F(PreferencesTest, FilesLieInTheConfigurationFolder) {
  EXPECT_EQ(preferred_frames_file(), folder() / "buffer-frames");
  EXPECT_EQ(preferred_input_file(), folder() / "input-device");
  EXPECT_EQ(exclusive_output_file(), folder() / "exclusive-output");
}

struct FramesCase {
  std::string text;
  std::optional<std::uint32_t> frames;
};

// Blanks around the number and a plus sign are accepted, and 16 and 4096 are both inside the
// range. Values outside it, such as 8 and 5000, are dropped and not clamped. 4294967296 is 2^32,
// one more than 32 bits can hold.
TEST_F(PreferencesTest, SavedFramesCountOnlyInRange) {
  const std::vector<FramesCase> cases{
      {" 512 \n", 512},  {"+256", 256},   {"16", 16},          {"4096", 4096},
      {"8", std::nullopt}, {"5000", std::nullopt}, {"-1", std::nullopt}, {"large", std::nullopt},
      {"", std::nullopt}, {"2 56", std::nullopt}, {"4294967296", std::nullopt},
      {"25\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    put("buffer-frames", c.text);
    EXPECT_EQ(load_preferred_frames(), c.frames) << c.text;
  }
}

TEST_F(PreferencesTest, SavedInputIsTrimmedAndBlankMeansNone) {
  put("input-device", "  USB Audio CODEC\t\n");
  EXPECT_EQ(load_preferred_input(), "USB Audio CODEC");
  put("input-device", " \n\t ");
  EXPECT_EQ(load_preferred_input(), std::nullopt);
  put("input-device", "");
  EXPECT_EQ(load_preferred_input(), std::nullopt);
  // 0xC3 opens a two-byte UTF-8 character, so the whole name is refused, not just its last byte.
  put("input-device", "Mic \xc3");  // cut in the middle of a character
  EXPECT_EQ(load_preferred_input(), std::nullopt);
}

TEST_F(PreferencesTest, MissingFilesGiveNothing) {
  EXPECT_EQ(load_preferred_frames(), std::nullopt);
  EXPECT_EQ(load_preferred_input(), std::nullopt);
  fs::create_directories(folder() / "buffer-frames");  // a folder where the file should be
  EXPECT_EQ(load_preferred_frames(), std::nullopt);
}

TEST_F(PreferencesTest, WritesRoundTripAndCreateTheFolder) {
  // Without this precondition the test could not show that the first write creates the folder.
  ASSERT_FALSE(fs::exists(folder()));
  write_preference(preferred_frames_file(), std::to_string(clamp_buffer_frames(64)));
  EXPECT_EQ(contents("buffer-frames"), "64");
  EXPECT_EQ(load_preferred_frames(), 64u);

  write_preference(preferred_input_file(), "Built-in Microphone");
  EXPECT_EQ(load_preferred_input(), "Built-in Microphone");
  write_preference(preferred_input_file(), "");
  // Empty text still leaves a file, which the listing below counts, but it loads as no input
  // device.
  EXPECT_EQ(contents("input-device"), "");
  EXPECT_EQ(load_preferred_input(), std::nullopt);

  write_preference(exclusive_output_file(), "1");
  EXPECT_EQ(contents("exclusive-output"), "1");
  write_preference(exclusive_output_file(), "0");
  EXPECT_EQ(contents("exclusive-output"), "0");

  // Each write replaces the file whole and leaves no temporary file behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives entries in no fixed order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"buffer-frames", "exclusive-output", "input-device"}));
}

TEST_F(PreferencesTest, ACorruptFileIsReplacedWhole) {
  // The old text is far longer than the new one, so overwriting it in place would leave digits
  // behind "256".
  put("buffer-frames", std::string(10000, '7') + "garbage");
  EXPECT_EQ(load_preferred_frames(), std::nullopt);
  write_preference(preferred_frames_file(), "256");
  EXPECT_EQ(contents("buffer-frames"), "256");
  EXPECT_EQ(load_preferred_frames(), 256u);
}

TEST_F(PreferencesTest, WriteFailuresAreIgnored) {
  // The configuration folder's place is taken by a file: nothing can be written, nothing throws.
  fs::create_directories(home_ / "config");
  std::ofstream(folder()) << "not a folder";
  write_preference(preferred_frames_file(), "256");
  EXPECT_EQ(load_preferred_frames(), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(folder()));
}

TEST_F(PreferencesTest, WithoutAHomeNothingIsReadOrWritten) {
  env_.unset("HOME");
  env_.unset("XDG_CONFIG_HOME");
  ASSERT_EQ(preferred_frames_file(), std::nullopt);
  EXPECT_EQ(preferred_input_file(), std::nullopt);
  EXPECT_EQ(exclusive_output_file(), std::nullopt);
  EXPECT_EQ(load_preferred_frames(), std::nullopt);
  EXPECT_EQ(load_preferred_input(), std::nullopt);

  // Writing to no file leaves the working folder as it was.
  const fs::path here = home_ / "work";
  fs::create_directories(here);
  // The working folder belongs to the whole process, so it is put back before the check.
  const fs::path before = fs::current_path();
  fs::current_path(here);
  write_preference(preferred_frames_file(), "256");
  write_preference(std::nullopt, "256");
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(here));
}

// 1ull << 40 has only zeros in its low 32 bits: narrowed before clamping it would give 16, so 4096
// shows that the clamp works on the full 64-bit value.
TEST(BufferFrames, ClampedToTheAcceptedRange) {
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases{
      {0, 16}, {8, 16}, {16, 16}, {64, 64}, {4096, 4096}, {10000, 4096}, {1ull << 40, 4096}};
  for (const auto& [given, clamped] : cases) EXPECT_EQ(clamp_buffer_frames(given), clamped) << given;
}

}  // namespace
}  // namespace native_engine::settings
