#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/log.h"
#include "tests/support/engine_lines.h"

namespace {

void library_writes(std::string_view text) {
  ASSERT_EQ(::write(STDERR_FILENO, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Tests read what the engine printed among what its libraries print (libjack and its metadata
// store, for one): the engine's lines are found whole and in order, and nothing else is taken.
TEST(LogLines, AreFoundAmongWhatLibrariesPrint) {
  ::testing::internal::CaptureStderr();
  library_writes("BDB2034 unable to allocate memory for mutex; resize mutex region\n");
  harmalux::log::failure("midi", "no MIDI on this system: {}", "reason");
  library_writes("Cannot open DB environment: Cannot allocate memory");  // its newline comes later
  harmalux::log::failure("gm", "second [with brackets] inside");
  library_writes("\nJackClient [x]\n");
  harmalux::log::failure("harmalux-ml", "third");
  EXPECT_EQ(harmalux::testing::captured_engine_errors(),
            "[midi] no MIDI on this system: reason\n[gm] second [with brackets] inside\n[harmalux-ml] third\n");
}

TEST(LogLines, NothingButALibrarysLinesIsNothing) {
  for (const std::string_view printed :
       {"", "\n", "BDB2034 unable to allocate memory for mutex\n", "[Warning] x\n", "[] x\n", "[midi]x\n"}) {
    EXPECT_EQ(harmalux::testing::engine_lines(printed), "") << printed;
  }
}

}  // namespace
