/*
 * Checks, from tables of inputs and expected texts, how MIDI messages and note numbers are worded
 * and which values turn logging on.
 */
#include "engine/midi/midi_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace native_engine::midi {
namespace {

TEST(MidiText, DescribesEveryKindOfMessage) {
  struct Case {
    std::vector<std::uint8_t> message;
    const char* text;
  };
  // A bend is low + 128 * high - 8192: 0x00, 0x40 gives 8192 - 8192 = 0. Missing data bytes count
  // as zero, so a lone 0xE0 reads -8192. Messages without a wording come out as hex.
  const std::vector<Case> cases{
      {{0x90, 0x3C, 0x64}, "note on C4 (60) vel 100"},
      {{0x91, 0x3C, 0x00}, "note off C4 (60)"},
      {{0x85, 0x45, 0x40}, "note off A4 (69)"},
      {{0xA0, 0x3C, 0x20}, "poly pressure C4 = 32"},
      {{0xB0, 0x40, 0x7F}, "cc 64 = 127 (sustain)"},
      {{0xB3, 0x7B, 0x00}, "cc 123 = 0 (all notes off)"},
      {{0xB0, 0x02, 0x05}, "cc 2 = 5"},
      {{0xC0}, "program change 0"},
      {{0xD2, 0x33}, "pressure 51"},
      {{0xE0, 0x00, 0x40}, "pitch bend +0"},
      {{0xE0, 0x00, 0x00}, "pitch bend -8192"},
      {{0xE0, 0x7F, 0x7F}, "pitch bend +8191"},
      {{0xE0}, "pitch bend -8192"},
      {{0xF0, 0x7E, 0x7F}, "f0 7e 7f"},
      {{0x3C, 0x0A}, "3c 0a"},
      {{0xFA}, "fa"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.message), c.text) << c.text;
}

TEST(MidiText, NamesNotesWithTheirOctave) {
  // The octave is note / 12 - 1, rounded down before the subtraction: 59 gives 3 and 60 gives 4.
  const std::vector<std::pair<std::uint8_t, const char*>> cases{
      {0, "C-1"}, {1, "C#-1"}, {11, "B-1"}, {59, "B3"}, {60, "C4"}, {69, "A4"}, {70, "A#4"}, {127, "G9"}};
  for (const auto& [note, name] : cases) EXPECT_EQ(note_name(note), name) << int(note);
}

TEST(MidiText, TheLoggingSwitchIsOnForAnyTextButEmptyAndZero) {
  EXPECT_FALSE(log_switch(nullptr));
  EXPECT_FALSE(log_switch(""));
  EXPECT_FALSE(log_switch("0"));
  // A lone 0xFF byte is not valid UTF-8 and counts as off.
  EXPECT_FALSE(log_switch("\xff"));
  EXPECT_TRUE(log_switch("1"));
  EXPECT_TRUE(log_switch("00"));
  EXPECT_TRUE(log_switch("false"));
}

}  // namespace
}  // namespace native_engine::midi
