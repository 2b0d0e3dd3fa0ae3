/*
 * Checks the conversion of SF3 banks, whose samples are Ogg Vorbis streams, into plain SF2 banks,
 * and the RIFF chunk walk that reads such files. Most tests build a small bank in memory, pass its
 * bytes to convert_or_none and inspect the result through the SoundFont parser or chunk by chunk.
 * The conversion has three outcomes: an error sentence, success without a value when there is
 * nothing to convert, and success holding the new file. Compressed streams are made by ffmpeg, and
 * two tests read banks installed on the system, so both must be present.
 */
#include "engine/sf/sf3.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/synth/timbrel/soundfont.h"
#include "tests/engine/synth/timbrel/sf2_builder.h"
#include "tests/engine/sf/sf3_fixtures.h"
#include "tests/support/test_paths.h"

namespace native_engine::sf3 {
namespace {

using timbrel::testing::Bytes;
using timbrel::testing::Layout;
using timbrel::testing::minimal_bank;
using timbrel::testing::SamplePlan;
using timbrel::testing::BankPlan;

// Silence on the left, a loud tone on the right.
const Bytes& stereo_500() {
  // Encoded on the first call and reused afterwards. The channels differ so strongly that mixing
  // them, or keeping the second, would show in the decoded peak.
  static const Bytes stream = ogg_stream(
      "stereo", "aevalsrc=0|0.9*sin(2*PI*1000*t):sample_rate=44100:channel_layout=stereo", 500);
  return stream;
}

// The plain points are kept beside the plan so that a test can compare the converted wave with its
// source.
struct Sf3 {
  BankPlan plan;
  std::vector<std::int16_t> pcm;  // the plain points at the front of the sample data
};

// Sample data: 40 plain points, then the mono and the stereo stream. Headers: mono (loop 100..900),
// stereo, and a plain sample over points 10..30 whose loop reaches outside it.
Sf3 sf3_bank() {
  Sf3 bank{minimal_bank(), {}};
  // The values climb from -2000 to 1900 in steps of 100, so no two are equal and a copy shifted by
  // even one point is noticed.
  for (int i = 0; i < 40; ++i) bank.pcm.push_back(static_cast<std::int16_t>(i * 100 - 2000));
  auto& plan = bank.plan;
  plan.sample_bytes = timbrel::testing::sample_bytes(bank.pcm);
  // Compressed samples give start and end as byte offsets into the sample data, while plain
  // samples count 16-bit points. These positions are therefore taken from the byte size, and the
  // plain header below says 10 and 30 for bytes 20 to 60.
  auto mono_at = static_cast<std::uint32_t>(plan.sample_bytes.size());
  plan.sample_bytes.insert(plan.sample_bytes.end(), mono_1000().begin(), mono_1000().end());
  auto stereo_at = static_cast<std::uint32_t>(plan.sample_bytes.size());
  plan.sample_bytes.insert(plan.sample_bytes.end(), stereo_500().begin(), stereo_500().end());
  auto stereo_end = static_cast<std::uint32_t>(plan.sample_bytes.size());
  // In the type, 0x10 marks a compressed sample and 0x01 a mono one. Loops of compressed samples
  // count from the sample's own first frame, those of plain samples from the start of the sample
  // data. The stereo and plain loops are out of range on purpose, to exercise clamping.
  plan.samples = {
      {.name = "mono", .start = mono_at, .end = stereo_at, .loop_start = 100, .loop_end = 900, .type = 0x11},
      {.name = "stereo", .start = stereo_at, .end = stereo_end, .loop_start = 0, .loop_end = 9999, .type = 0x11},
      {.name = "plain", .start = 10, .end = 30, .loop_start = 5, .loop_end = 100, .type = 1},
  };
  // One zone for each of the three sample headers, by index.
  plan.instruments[0].zones = {{{{53, 0}}, {}}, {{{53, 1}}, {}}, {{{53, 2}}, {}}};
  // The version is stored as two little-endian words, here 3 and 1, with two surplus bytes behind
  // them. The layout test expects the converted chunk to be exactly four bytes long.
  plan.info = {{"ifil", {3, 0, 1, 0, 9, 9}}, {"INAM", {'S', 'F', '3', 0}}};
  return bank;
}

// Reads a little-endian number; the caller must make sure that four bytes are there. The top byte
// is widened to unsigned before the shift, because a value of 0x80 or more shifted by 24 would
// reach the sign bit of an int.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(Sf3Conversion, PlainSoundFontNeedsNoConversion) {
  auto result = convert_or_none(minimal_bank().bytes());
  ASSERT_TRUE(result) << result.error();
  // Success without a value means that the input is already an SF2 bank, which is different from
  // an error.
  EXPECT_FALSE(result->has_value());
  auto debian = read_file("/usr/share/sounds/sf2/TimGM6mb.sf2");
  auto tim = convert_or_none(debian);
  ASSERT_TRUE(tim) << tim.error();
  EXPECT_FALSE(tim->has_value());
}

TEST(Sf3Conversion, DebianMuseScoreBankConvertsAndParses) {
  auto bytes = read_file("/usr/share/sounds/sf3/MuseScore_General_Lite.sf3");
  // read_file returns no bytes for a missing file, so this tells an absent bank from a failed
  // conversion.
  ASSERT_FALSE(bytes.empty());
  auto converted = convert_or_none(bytes);
  ASSERT_TRUE(converted) << converted.error();
  ASSERT_TRUE(converted->has_value());
  auto bank = timbrel::SoundFont::create(**converted);
  ASSERT_TRUE(bank) << bank.error().message;
  EXPECT_EQ(bank->presets().size(), 311u);  // as fluidsynth lists the original
  EXPECT_EQ(bank->info().version.major, 2);
  EXPECT_EQ(bank->info().version.minor, 4);
  // A header with 0x10 still set would make its decoded points pass for a compressed stream.
  for (const auto& h : bank->sample_headers()) EXPECT_EQ(h.type & 0x10, 0) << h.name;
}

TEST(Sf3Conversion, SamplesAreDecodedAndRebased) {
  auto bank = sf3_bank();
  auto converted = convert_or_none(bank.plan.layout().bytes(true));
  ASSERT_TRUE(converted) << converted.error();
  ASSERT_TRUE(converted->has_value());
  auto sf2 = timbrel::SoundFont::create(**converted);
  ASSERT_TRUE(sf2) << sf2.error().message;
  const auto& h = sf2->sample_headers();
  ASSERT_EQ(h.size(), 3u);
  struct Expected {
    std::int32_t start, end, loop_start, loop_end;
  };
  // Samples are laid out in header order with 46 zero points after each: 1000 + 46 = 1046, 1046 +
  // 500 = 1546, 1546 + 46 = 1592, 1592 + 20 = 1612. The plain sample moves from 10 to 1592, that
  // is by 1582, so its loop 5..100 becomes 1587..1682 and is clamped to 1592..1612. The stereo
  // loop end would be 1046 + 9999 and is cut to 1546.
  std::vector<Expected> expected = {
      {0, 1000, 100, 900},
      {1046, 1546, 1046, 1546},                // loop end beyond the new end is clamped
      {1592, 1612, 1592, 1612},                // loop before the start becomes the start
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(h[i].name);
    EXPECT_EQ(std::tuple(h[i].start, h[i].end, h[i].start_loop, h[i].end_loop),
              std::tuple(expected[i].start, expected[i].end, expected[i].loop_start, expected[i].loop_end));
    EXPECT_EQ(h[i].type & 0x10, 0);
    EXPECT_EQ(h[i].type & 0x01, 1);
  }
  auto wave = sf2->wave_data();
  ASSERT_EQ(wave.size(), 1612u + 46u);
  // SF2 asks for at least 46 zero points after each sample, so that interpolation past its end
  // does not run into the next one.
  for (auto end : {1000, 1546, 1612})
    for (int k = 0; k < 46; ++k) ASSERT_EQ(wave[static_cast<std::size_t>(end + k)], 0);
  int loudest_mono = 0, loudest_stereo = 0;
  for (int k = 0; k < 1000; ++k) loudest_mono = std::max(loudest_mono, std::abs(int{wave[static_cast<std::size_t>(k)]}));
  for (int k = 1046; k < 1546; ++k) loudest_stereo = std::max(loudest_stereo, std::abs(int{wave[static_cast<std::size_t>(k)]}));
  // An eighth of 32768 is 4096; the lower bound of 3000 leaves room for the losses of Vorbis
  // coding.
  EXPECT_GT(loudest_mono, 3000);  // ffmpeg's sine peaks at 1/8 of full scale
  // The right channel peaks near 0.9 of full scale, so even a mix of both would be in the
  // thousands.
  EXPECT_LT(loudest_stereo, 50);   // only the silent first channel is kept
  // Plain points are not re-encoded and must match exactly, from source point 10 onwards.
  for (int k = 0; k < 20; ++k) EXPECT_EQ(wave[static_cast<std::size_t>(1592 + k)], bank.pcm[static_cast<std::size_t>(10 + k)]);
}

TEST(Sf3Conversion, FileLayoutOfTheOutput) {
  auto bank = sf3_bank();
  // Five bytes make the name chunk odd, which forces a pad byte in the output.
  bank.plan.info[1].data = {'O', 'd', 'd', '!', 0};
  auto layout = bank.plan.layout();
  // A list of an unknown type and a sub-chunk with extra sample bits are added; the checks below
  // expect both to be gone from the output.
  layout.lists.insert(layout.lists.begin() + 1, {"junk", {{"abcd", {1, 2}}}});
  layout.list("sdta").subs.push_back({"sm24", {1, 2, 3}});
  auto converted = convert_or_none(layout.bytes(true));
  ASSERT_TRUE(converted) << converted.error();
  // The chunks found below are views into these bytes, so the converted file has to outlive them.
  const Bytes& out = **converted;
  auto top = chunks(std::span(out));
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].id, "RIFF");
  auto form = (*top)[0].data;
  EXPECT_EQ(std::string(form.begin(), form.begin() + 4), "sfbk");
  // The body of a RIFF or LIST chunk opens with a four-byte type, which has to be stepped over
  // before its own chunks can be walked.
  auto lists = chunks(form.subspan(4));
  ASSERT_TRUE(lists);
  std::vector<std::string> types;
  for (const auto& l : *lists) types.push_back(std::string(l.data.begin(), l.data.begin() + 4));
  EXPECT_EQ(types, (std::vector<std::string>{"INFO", "sdta", "pdta"}));
  auto info = chunks((*lists)[0].data.subspan(4));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 2u);
  // The version is rewritten from 3.1 to 2.4, since the output no longer holds compressed samples.
  EXPECT_EQ(Bytes((*info)[0].data.begin(), (*info)[0].data.end()), (Bytes{2, 0, 4, 0}));
  EXPECT_EQ(Bytes((*info)[1].data.begin(), (*info)[1].data.end()), (Bytes{'O', 'd', 'd', '!', 0}));
  // The odd name chunk is followed by a pad byte that its size leaves out.
  EXPECT_EQ(u32_at((*lists)[0].data, 4 + 12 + 4), 5u);
  // The name chunk takes 8 header bytes, 5 data bytes and 1 pad byte, 14 in all.
  EXPECT_EQ((*lists)[0].data.size(), 4u + 12u + 14u);
  auto sdta = chunks((*lists)[1].data.subspan(4));
  ASSERT_TRUE(sdta);
  ASSERT_EQ(sdta->size(), 1u);
  EXPECT_EQ((*sdta)[0].id, "smpl");
}

TEST(Sf3Conversion, ChunkWalk) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<std::pair<std::string, std::size_t>> expected;  // id, data length
    // Empty when the walk is expected to succeed; otherwise the whole message is compared.
    std::string error;
  };
  // A chunk is a four-byte id, a little-endian size, the data and a pad byte if the size is odd.
  // In the first case the size is 1, so the data is byte 8, the pad byte 9, and the next chunk
  // starts at byte 10. The huge size is 2^32 - 1, which a bounds check must not let wrap around.
  // The split literal keeps the letters b and c from being read as more hex digits of the escape
  // before them.
  std::vector<Case> cases = {
      {"odd chunk with its pad", {'a', 'b', 'c', 'd', 1, 0, 0, 0, 9, 0, 'e', 'f', 'g', 'h', 0, 0, 0, 0}, {{"abcd", 1}, {"efgh", 0}}, ""},
      {"missing pad at the very end", {'a', 'b', 'c', 'd', 1, 0, 0, 0, 9}, {{"abcd", 1}}, ""},
      {"short tail ignored", {'a', 'b', 'c', 'd', 0, 0, 0, 0, 1, 2, 3}, {{"abcd", 0}}, ""},
      {"size past the end", {'L', 'I', 'S', 'T', 5, 0, 0, 0, 1}, {}, "The LIST chunk runs past the end of the file"},
      {"forged huge size", {'s', 'm', 'p', 'l', 0xFF, 0xFF, 0xFF, 0xFF}, {}, "The smpl chunk runs past the end of the file"},
      {"invalid UTF-8 id", {'a', 0xFF, 'b', 'c', 9, 0, 0, 0}, {}, "The a\xEF\xBF\xBD" "bc chunk runs past the end of the file"},
      // Overlong, surrogate and out-of-range forms never reach the text; each byte that cannot
      // begin or continue a character is one replacement character.
      {"overlong id", {0xC0, 0x80, 'a', 'b', 9, 0, 0, 0}, {}, "The \uFFFD\uFFFDab chunk runs past the end of the file"},
      {"surrogate id", {0xED, 0xA0, 0x80, 'a', 9, 0, 0, 0}, {}, "The \uFFFD\uFFFD\uFFFDa chunk runs past the end of the file"},
      {"beyond U+10FFFF", {0xF5, 0x80, 0x80, 0x80, 9, 0, 0, 0}, {}, "The \uFFFD\uFFFD\uFFFD\uFFFD chunk runs past the end of the file"},
      {"cut-off character", {'a', 'b', 0xE2, 0x82, 9, 0, 0, 0}, {}, "The ab\uFFFD chunk runs past the end of the file"},
      {"valid character", {0xE2, 0x82, 0xAC, 'x', 9, 0, 0, 0}, {}, "The \u20ACx chunk runs past the end of the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto walked = chunks(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error(), c.error);
      continue;
    }
    ASSERT_TRUE(walked) << walked.error();
    std::vector<std::pair<std::string, std::size_t>> got;
    for (const auto& chunk : *walked) got.emplace_back(chunk.id, chunk.data.size());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Sf3Conversion, EveryFailureHasItsSentence) {
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    std::string error;  // a prefix for the decoder's own wording
  };
  // Changes the layout after it is built, to break the container itself: ids, declared sizes,
  // absent chunks. Changing the bank here would have no effect, because the layout has already
  // been made from it.
  auto edited = [](std::function<void(Sf3&, Layout&)> edit) {
    // The edit is captured by value because the returned function runs later, when the parameter
    // is gone.
    return [edit] {
      auto bank = sf3_bank();
      auto layout = bank.plan.layout();
      edit(bank, layout);
      return layout.bytes(true);
    };
  };
  // Changes the plan before the layout is built, so the container stays well formed and only the
  // sample headers or data are wrong.
  auto replan = [](std::function<void(Sf3&)> edit) {
    return [edit] {
      auto bank = sf3_bank();
      edit(bank);
      return bank.plan.layout().bytes(true);
    };
  };
  // Sample numbers in the messages count from zero, so the third sample is "Sample 2". Moving a
  // start by 4 skips the "OggS" mark that opens the stream, which makes it unrecognisable as Ogg.
  std::vector<Case> cases = {
      {"eleven bytes", [] { return Bytes(11, 'R'); }, "Not a SoundFont"},
      {"not RIFF", edited([](Sf3&, Layout& l) { l.riff = "RIFX"; }), "Not a SoundFont"},
      {"not sfbk", edited([](Sf3&, Layout& l) { l.form = "sfbx"; }), "Not a SoundFont"},
      {"list past the end", edited([](Sf3&, Layout& l) { l.lists[2].declared_size = 1u << 30; }),
       "The LIST chunk runs past the end of the file"},
      {"sub-chunk past its list", edited([](Sf3&, Layout& l) { l.list("pdta").subs[0].declared_size = 100000; }),
       "The phdr chunk runs past the end of the file"},
      {"LIST without a type", edited([](Sf3&, Layout& l) { l.lists.push_back({"", {}, "LIST", 2}); }),
       "A LIST chunk without a type"},
      {"no INFO", edited([](Sf3&, Layout& l) { l.lists[0].type = "INFX"; }),
       "The SoundFont misses its INFO, sample or preset data"},
      {"no smpl", edited([](Sf3&, Layout& l) { l.list("sdta").subs[0].id = "smpX"; }),
       "The SoundFont misses its INFO, sample or preset data"},
      {"no shdr", edited([](Sf3&, Layout& l) { l.list("pdta").remove("shdr"); }), "The SoundFont has no sample headers"},
      {"third sample outside the data", replan([](Sf3& b) { b.plan.samples[2].end = 1u << 20; }),
       "Sample 2 lies outside the sample data"},
      {"compressed end before start", replan([](Sf3& b) { std::swap(b.plan.samples[0].start, b.plan.samples[0].end); }),
       "Sample 0 lies outside the sample data"},
      {"not Vorbis", replan([](Sf3& b) { b.plan.samples[0].start += 4; }), "Not an Ogg Vorbis sample: "},
      {"audio damaged",
       replan([](Sf3& b) {
         // A longer stream whose audio pages, well past the headers, are overwritten.
         static const Bytes long_stream = ogg_stream("noise", "anoisesrc=sample_rate=44100:amplitude=0.5", 400000);
         auto at = static_cast<std::uint32_t>(b.plan.sample_bytes.size());
         b.plan.sample_bytes.insert(b.plan.sample_bytes.end(), long_stream.begin(), long_stream.end());
         // The damage starts halfway through the stream, so the headers still open and the failure
         // comes from decoding the audio, which has a different sentence. XOR with a nonzero value
         // changes every byte it touches.
         for (auto k = long_stream.size() / 2; k < long_stream.size() / 2 + 400; ++k) b.plan.sample_bytes[at + k] ^= 0x5A;
         b.plan.samples[0].start = at;
         b.plan.samples[0].end = static_cast<std::uint32_t>(b.plan.sample_bytes.size());
       }),
       "A sample does not decode: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = convert_or_none(c.make());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().substr(0, c.error.size()), c.error);
    // An expected text that ends in a space is only a prefix, and the decoder's own wording has to
    // follow it.
    if (c.error.back() == ' ') {
      EXPECT_GT(result.error().size(), c.error.size());
    }
  }
}

TEST(Sf3Conversion, ABankThatWouldDecodeBeyondWhatAnSf2CanHoldIsRefusedBeforeDecoding) {
  // Ten minutes of silence compress to a few kilobytes; 500 headers over the one stream declare
  // 2.4 billion points, past what a bank can hold. Decoding them would take minutes and gigabytes.
  static const Bytes silence = ogg_stream("silence", "anullsrc=r=8000:cl=mono", 4'800'000);
  // Keeps the premise honest: the file must be small while its declared length is huge.
  ASSERT_LT(silence.size(), 512u * 1024);
  auto bank = minimal_bank();
  bank.sample_bytes = silence;
  // At two bytes a point, 500 x 4.8 million points need 4.8 GB, more than the 4,294,967,295 bytes
  // a 32-bit chunk size can state. One such sample alone would take only 9.6 MB, so the sum over
  // the headers is what must be refused.
  for (int i = 0; i < 500; ++i) {
    bank.samples.push_back({.name = "s" + std::to_string(i), .start = 0,
                            .end = static_cast<std::uint32_t>(silence.size()), .loop_start = 0, .loop_end = 10,
                            .type = 0x11});
  }
  // The header that came with the minimal bank describes the sample data replaced above, so it is
  // removed.
  bank.samples.erase(bank.samples.begin());
  auto result = convert_or_none(bank.layout().bytes(true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The SoundFont's samples decode to more than an SF2 file can hold");
}


// Ogg's page checksum: CRC-32 with the polynomial 0x04C11DB7, not reflected, over the page with its
// checksum field zeroed.
void reseal_page(Bytes& stream, std::size_t page, std::size_t page_end) {
  // The checksum is defined over the page with these four bytes at zero, so the old value must be
  // cleared first.
  for (std::size_t k = 22; k < 26; ++k) stream[page + k] = 0;
  std::uint32_t crc = 0;
  for (std::size_t k = page; k < page_end; ++k) {
    // Each byte enters at the top of the register and bits leave to the left, as the unreflected
    // form requires.
    crc ^= static_cast<std::uint32_t>(stream[k]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  // Ogg stores the checksum with its low byte first.
  for (std::size_t k = 0; k < 4; ++k) stream[page + 22 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
}

TEST(Sf3Conversion, ADeclaredLengthItsBytesCouldNeverHoldIsCountedInstead) {
  // The mono stream's last page claims 400 million frames, in a stream of a few kilobytes: trusting
  // it would make the converted file 800 MB of silence. The stream is decoded and counted instead.
  Bytes stream = mono_1000();
  ASSERT_GE(stream.size(), 27u);
  // One past the last place where a whole header fits, because the loop lowers the index before it
  // compares.
  std::size_t last = stream.size() - 27 + 1;  // a page header takes 27 bytes
  // Searches backwards for the last page. If there were none, the index would wrap around to the
  // largest value, which the assertion after the loop catches.
  while (last-- > 0 && std::memcmp(stream.data() + last, "OggS", 4) != 0) {
  }
  ASSERT_LT(last, stream.size());
  const std::uint64_t claimed = 400'000'000;
  // The claim has to exceed 4096 frames for each byte of the stream to count as impossible; a
  // stream of 5,000 bytes would reach that at 20.48 million.
  ASSERT_GT(claimed, 4096 * std::uint64_t{stream.size()});
  // Bytes 6 to 13 of an Ogg page header hold its position, low byte first; on the last page that
  // is the stream's length in frames.
  for (std::size_t k = 0; k < 8; ++k) stream[last + 6 + k] = static_cast<std::uint8_t>(claimed >> (8 * k));
  // Without a matching checksum a decoder would discard the page and never see the claim. The last
  // page runs to the end of the stream.
  reseal_page(stream, last, stream.size());

  auto bank = minimal_bank();
  bank.sample_bytes = stream;
  bank.samples = {{.name = "mono", .start = 0, .end = static_cast<std::uint32_t>(stream.size()), .loop_start = 0,
                   .loop_end = 10, .type = 0x11}};
  auto converted = convert_or_none(bank.layout().bytes(true));
  ASSERT_TRUE(converted) << converted.error();
  ASSERT_TRUE(converted->has_value());
  // Even 5096 points take only about 10 KB, so this bound fails as soon as the claimed length is
  // believed.
  EXPECT_LT((*converted)->size(), 64u * 1024);
  auto sf2 = timbrel::SoundFont::create(**converted);
  ASSERT_TRUE(sf2) << sf2.error().message;
  ASSERT_FALSE(sf2->sample_headers().empty());
  // What the stream decodes to: its 1000 frames, untrimmed by the lying last page (at most a block).
  EXPECT_GE(sf2->sample_headers()[0].end, 1000);
  EXPECT_LE(sf2->sample_headers()[0].end, 1000 + 4096);
}

}  // namespace
}  // namespace native_engine::sf3
