/*
 * Checks which banks SoundFont::create accepts, what it reads from them, and the exact error text
 * for those it refuses. One test reads an installed General MIDI bank; the others build a small
 * valid bank and change it before parsing. Faulty and lenient inputs are tables of cases, each
 * with a function that makes the bytes afresh, so cases share no state. Damage to raw records goes
 * through edited, and changes that should keep the indices consistent go through with_plan.
 */
#include "engine/synth/timbrel/soundfont.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/engine/synth/timbrel/sf2_builder.h"

namespace timbrel {
namespace {

using testing::Bytes;
using testing::Layout;
using testing::minimal_bank;
using testing::put_u16;
using testing::put_u32;
using testing::BankPlan;

// Gives an empty buffer when the file doesn't exist, so the caller can test for that and needs no
// exception handling.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The word "parsed" stands for success, so a bank that is unexpectedly accepted shows up as a
// plain text mismatch.
std::string error_of(const Bytes& bytes) {
  auto bank = SoundFont::create(bytes);
  return bank ? "parsed" : bank.error().message;
}

TEST(SoundFontFile, DebianGeneralMidiBankParses) {
  auto bytes = read_file("/usr/share/sounds/sf2/TimGM6mb.sf2");
  // Without the installed bank the test fails here; it isn't skipped.
  ASSERT_FALSE(bytes.empty());
  auto bank = SoundFont::create(bytes);
  ASSERT_TRUE(bank) << bank.error().message;
  // fluidsynth lists 136 presets for this bank: 128 melodic programs and 8 drum kits.
  ASSERT_EQ(bank->presets().size(), 136u);
  // Looks a preset up by bank and patch number, since its position in the list isn't fixed by this
  // test. A miss gives a text that no expected name equals.
  auto name_of = [&](int bank_number, int patch) -> std::string {
    for (const auto& p : bank->presets())
      if (p.bank_number == bank_number && p.patch_number == patch) return p.name;
    return "(none)";
  };
  // Names as fluidsynth lists them.
  EXPECT_EQ(name_of(0, 0), "Piano 1");
  EXPECT_EQ(name_of(0, 40), "Violin");
  EXPECT_EQ(name_of(0, 127), "Gun Shot");
  EXPECT_EQ(name_of(128, 0), "Standard");
  EXPECT_EQ(name_of(128, 25), "TR 808");
  EXPECT_EQ(bank->info().version.major, 2);
  EXPECT_EQ(bank->bits_per_sample(), 16);
  std::size_t drums = 0;
  // The comparison adds 0 or 1, which counts the presets in bank 128, where the drum kits are.
  for (const auto& p : bank->presets()) drums += p.bank_number == 128;
  EXPECT_EQ(drums, 8u);
  EXPECT_FALSE(bank->instruments().empty());
  EXPECT_FALSE(bank->sample_headers().empty());
}

// One way to break the minimal bank, and the text it must give.
struct BrokenBank {
  const char* what;
  // Called only when the case is checked, and builds its own bank each time.
  std::function<Bytes()> make;
  // Compared in full, so a change of wording in the parser has to be made here too.
  const char* error;
};

// Edits happen after the indices are written and before the sizes are, so a shortened table still
// has a matching chunk size and the fault lies in its contents. A wrong size needs declared_size.
Bytes edited(const std::function<void(Layout&)>& edit) {
  auto layout = minimal_bank().layout();
  edit(layout);
  return layout.bytes();
}

// Edits happen before the tables are written, so zone indices and closing records fit the changed
// plan. This suits faults of meaning, such as a link to an instrument that doesn't exist.
Bytes with_plan(const std::function<void(BankPlan&)>& edit) {
  auto plan = minimal_bank();
  edit(plan);
  return plan.bytes();
}

// Both names must be present in the layout, because the lookups are dereferenced unchecked. The
// reference is good until the list's sub-chunks are added to or removed.
Bytes& sub(Layout& l, const char* list, const char* id) { return l.list(list).find(id)->data; }

TEST(SoundFontFile, EveryStructuralFaultHasItsText) {
  // Sizes are chosen to miss a multiple of the record length: 6 bytes against 4 for zones and
  // generators, 12 against 10 for modulators. Erasing 38 or 22 bytes removes just the first preset
  // or instrument and leaves the closing record. The sample has 100 points, and an end of 100 is
  // already refused. Coarse offset 1 moves the end from 80 to 32848, and -71 moves the loop end
  // from 70 to -1. Unprintable bytes in an ID appear as question marks in the text.
  std::vector<BrokenBank> cases = {
      {"three bytes", [] { return Bytes{'R', 'I', 'F'}; }, "failed to fill whole buffer"},
      {"not RIFF", [] { return edited([](Layout& l) { l.riff = "RIFX"; }); }, "the RIFF chunk was not found"},
      {"form case", [] { return edited([](Layout& l) { l.form = "sfbK"; }); },
       "the type of the RIFF chunk must be 'sfbk', but was 'sfbK'"},
      {"form zero byte", [] { return edited([](Layout& l) { l.form = std::string("sfb\0", 4); }); },
       "the type of the RIFF chunk must be 'sfbk', but was 'sfb?'"},
      {"no LIST", [] { return edited([](Layout& l) { l.lists[0].code = "LIsT"; }); }, "the LIST chunk was not found"},
      {"INFO type", [] { return edited([](Layout& l) { l.lists[0].type = "INFX"; }); },
       "the type of the LIST chunk must be 'INFO', but was 'INFX'"},
      {"lists out of order", [] { return edited([](Layout& l) { std::swap(l.lists[1], l.lists[2]); }); },
       "the type of the LIST chunk must be 'sdta', but was 'pdta'"},
      {"unknown INFO id", [] { return edited([](Layout& l) { l.lists[0].subs.push_back({"ABC\x01", {}}); }); },
       "the INFO list contains an unknown ID 'ABC?'"},
      {"unknown sdta id", [] { return edited([](Layout& l) { l.list("sdta").subs.push_back({"smpX", {}}); }); },
       "the INFO list contains an unknown ID 'smpX'"},
      {"unknown pdta id", [] { return edited([](Layout& l) { l.list("pdta").subs.push_back({"xgen", {}}); }); },
       "the INFO list contains an unknown ID 'xgen'"},
      {"no smpl", [] { return edited([](Layout& l) { l.list("sdta").subs.clear(); }); }, "no valid sample data was found"},
      {"smpl of 3 bytes", [] { return edited([](Layout& l) { sub(l, "sdta", "smpl").resize(3); }); },
       "no valid sample data was found"},
      {"Ogg samples",
       [] {
         // Only the first four sample bytes change, so the size stays valid and the marker alone
         // must cause the refusal.
         return edited([](Layout& l) {
           auto& s = sub(l, "sdta", "smpl");
           std::copy_n("OggS", 4, s.begin());
         });
       },
       "SoundFont3 is not yet supported"},
      {"sm24 past the end", [] { return edited([](Layout& l) { l.list("sdta").subs.push_back({"sm24", {}, 1000}); }); },
       "failed to fill whole buffer"},
      {"forged smpl size", [] { return edited([](Layout& l) { l.list("sdta").subs[0].declared_size = 0xFFFFFFF0u; }); },
       "failed to fill whole buffer"},
      {"list size too large", [] { return edited([](Layout& l) { l.list("pdta").declared_size = 100000; }); },
       "failed to fill whole buffer"},
      {"no phdr (and more missing)",
       [] {
         // With two tables missing, the text must name the preset table, which fixes the order in
         // which missing tables are reported.
         return edited([](Layout& l) {
           l.list("pdta").remove("phdr");
           l.list("pdta").remove("shdr");
         });
       },
       "the 'PHDR' sub-chunk was not found"},
      {"no shdr", [] { return edited([](Layout& l) { l.list("pdta").remove("shdr"); }); },
       "the 'SHDR' sub-chunk was not found"},
      {"no ibag", [] { return edited([](Layout& l) { l.list("pdta").remove("ibag"); }); },
       "the 'IBAG' sub-chunk was not found"},
      {"phdr size", [] { return edited([](Layout& l) { sub(l, "pdta", "phdr").pop_back(); }); }, "the preset list is invalid"},
      {"phdr empty", [] { return edited([](Layout& l) { sub(l, "pdta", "phdr").clear(); }); }, "the preset list is invalid"},
      {"inst size", [] { return edited([](Layout& l) { sub(l, "pdta", "inst").pop_back(); }); }, "the instrument list is invalid"},
      {"shdr size", [] { return edited([](Layout& l) { sub(l, "pdta", "shdr").pop_back(); }); },
       "the sample header list is invalid"},
      {"pbag size", [] { return edited([](Layout& l) { sub(l, "pdta", "pbag").resize(6); }); }, "the zone list is invalid"},
      {"igen size", [] { return edited([](Layout& l) { sub(l, "pdta", "igen").resize(6); }); }, "the generator list is invalid"},
      {"pmod of 12 bytes", [] { return edited([](Layout& l) { sub(l, "pdta", "pmod").resize(12); }); },
       "the modulator list is invalid"},
      {"one ibag record", [] { return edited([](Layout& l) { sub(l, "pdta", "ibag").resize(4); }); }, "no valid zone was found"},
      {"only the closing preset",
       [] { return edited([](Layout& l) { sub(l, "pdta", "phdr").erase(sub(l, "pdta", "phdr").begin(), sub(l, "pdta", "phdr").begin() + 38); }); },
       "no valid preset was found"},
      {"only the closing instrument",
       [] { return edited([](Layout& l) { sub(l, "pdta", "inst").erase(sub(l, "pdta", "inst").begin(), sub(l, "pdta", "inst").begin() + 22); }); },
       "no valid instrument was found"},
      {"instrument ID too large", [] { return with_plan([](BankPlan& s) { s.presets[0].zones[0].generators = {{41, 1}}; }); },
       "the preset with the ID '0' contains an invalid instrument ID '1'"},
      {"negative sample ID", [] { return with_plan([](BankPlan& s) { s.instruments[0].zones[0].generators = {{53, -1}}; }); },
       "the instrument with the ID '0' contains an invalid sample ID '-1'"},
      {"sample ID equal to the count", [] { return with_plan([](BankPlan& s) { s.instruments[0].zones[0].generators = {{53, 1}}; }); },
       "the instrument with the ID '0' contains an invalid sample ID '1'"},
      {"shdr of just the closing record", [] { return with_plan([](BankPlan& s) { s.samples.clear(); }); },
       "the instrument with the ID '0' contains an invalid sample ID '0'"},
      {"two presets on one zone",
       [] {
         // The inserted preset and the one after it both start at zone 0, so the span between
         // their indices is empty. Being first, it is the one reported as ID 0.
         return with_plan([](BankPlan& s) {
           s.presets.insert(s.presets.begin(), {"Empty", 1, 0, {}});
         });
       },
       "the preset with the ID '0' has no zone"},
      {"instrument without zones",
       [] { return with_plan([](BankPlan& s) { s.instruments.insert(s.instruments.begin(), {"Empty", {}}); }); },
       "the instrument with the ID '0' has no zone"},
      {"end equals the sample count", [] { return with_plan([](BankPlan& s) { s.samples[0].end = 100; }); }, "sanity check failed"},
      {"end before start", [] { return with_plan([](BankPlan& s) { s.samples[0].start = 80; }); }, "sanity check failed"},
      {"end pushed out by a coarse offset",
       [] { return with_plan([](BankPlan& s) { s.instruments[0].zones[0].generators = {{12, 1}, {53, 0}}; }); },
       "sanity check failed"},
      {"negative loop end", [] { return with_plan([](BankPlan& s) { s.instruments[0].zones[0].generators = {{3, -71}, {53, 0}}; }); },
       "sanity check failed"},
      // Spans that reach past their lists are refused rather than read beyond the list.
      {"generator span past the list",
       [] {
         // Byte 4 is the low byte of the second bag record's generator index. The list has only
         // two records, the link and the closing one, so a span of nine would run past it.
         return edited([](Layout& l) {
           auto& bag = sub(l, "pdta", "ibag");
           bag[4] = 9;  // the closing bag record claims nine generators
         });
       },
       "the generator list is invalid"},
      {"zone span past the list",
       [] {
         // Instrument records are 22 bytes with the zone index at offset 20, so the closing
         // record's index sits at 22 + 20 = 42. Its correct value is 1.
         return edited([](Layout& l) {
           auto& inst = sub(l, "pdta", "inst");
           inst[42] = 5;  // the closing instrument record points past the only zone
         });
       },
       "the zone list is invalid"},
  };
  // A mismatch doesn't stop the loop, so one run reports every case that differs.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.make()), c.error) << c.what;
}

TEST(SoundFontFile, LenientLayoutsStillParse) {
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    // Runs only on a bank that parsed, so it may index the first preset, instrument or sample
    // directly.
    std::function<void(const SoundFont&)> check;
  };
  // These inputs are irregular but must be accepted. A missing version reads as 0, and a missing
  // name as empty text. A loop start of 5000 lies far beyond the 100 points and is still kept as
  // written, unlike an end address, which would be refused.
  std::vector<Case> cases = {
      {"INFO with its type only", [] { return edited([](Layout& l) { l.lists[0].subs.clear(); }); },
       [](const SoundFont& b) {
         EXPECT_EQ(b.info().bank_name, "");
         EXPECT_EQ(b.info().version.major, 0);
       }},
      {"ifil declaring 6 bytes is read as 4",
       [] {
         return edited([](Layout& l) {
           // The two extra bytes begin the next id: "IN" + "AM" of a name chunk written after them.
           l.lists[0].subs = {{"ifil", {2, 0, 4, 0}, 6}};
           // The name chunk is written by hand inside the version chunk's data, because the
           // builder would otherwise place it after the declared six bytes. The reader finds it
           // only if it moves on four bytes after the version header, whatever size is declared.
           testing::Bytes rest{'I', 'N', 'A', 'M'};
           put_u32(rest, 2);
           rest.insert(rest.end(), {'O', 'k'});
           // The original name chunk was dropped when subs was replaced, so "Ok" can come only
           // from these bytes.
           l.lists[0].subs[0].data.insert(l.lists[0].subs[0].data.end(), rest.begin(), rest.end());
         });
       },
       [](const SoundFont& b) {
         EXPECT_EQ(b.info().version.minor, 4);
         EXPECT_EQ(b.info().bank_name, "Ok");
       }},
      {"smpl of 5 bytes",
       [] {
         // Five bytes hold two whole points, and the odd byte is dropped. The sample has to shrink
         // as well: its end of 1 is the largest that stays below the two points.
         return with_plan([](BankPlan& s) {
           s.sample_bytes.resize(5);
           s.samples[0] = {.start = 0, .end = 1, .loop_start = 0, .loop_end = 1};
         });
       },
       [](const SoundFont& b) { EXPECT_EQ(b.wave_data().size(), 2u); }},
      {"sm24 skipped", [] { return edited([](Layout& l) { l.list("sdta").subs.push_back({"sm24", Bytes(50, 7)}); }); },
       [](const SoundFont& b) { EXPECT_EQ(b.wave_data().size(), 100u); }},
      {"no modulator lists",
       [] {
         // Both lists may be absent. The instrument region then still has the two default
         // modulators, which don't come from the file.
         return edited([](Layout& l) {
           l.list("pdta").remove("pmod");
           l.list("pdta").remove("imod");
         });
       },
       [](const SoundFont& b) { EXPECT_EQ(b.instruments()[0].regions[0].modulators.size(), 2u); }},
      {"empty pmod", [] { return edited([](Layout& l) { sub(l, "pdta", "pmod").clear(); }); },
       [](const SoundFont& b) { EXPECT_TRUE(b.presets()[0].regions[0].modulators.empty()); }},
      {"loop start beyond the data", [] { return with_plan([](BankPlan& s) { s.samples[0].loop_start = 5000; }); },
       [](const SoundFont& b) { EXPECT_EQ(b.instruments()[0].regions[0].start_loop(), 5000); }},
      {"names",
       [] {
         // The two bytes of the accented letter are replaced one by one, giving two question
         // marks, while the tab is kept. The instrument name fills its 20 bytes without a
         // terminating zero and must be read whole. Control bytes 0x01 and 0x7F are replaced as
         // well.
         return with_plan([](BankPlan& s) {
           s.presets[0].name = "\xC3\xA9\tx";
           s.instruments[0].name = "ABCDEFGHIJKLMNOPQRST";
           s.samples[0].name = "a\x01\x7F";
         });
       },
       [](const SoundFont& b) {
         EXPECT_EQ(b.presets()[0].name, "??\tx");
         EXPECT_EQ(b.instruments()[0].name, "ABCDEFGHIJKLMNOPQRST");
         EXPECT_EQ(b.sample_headers()[0].name, "a??");
       }},
  };
  for (const auto& c : cases) {
    auto bank = SoundFont::create(c.make());
    // Has to stop the test on failure, since the check below dereferences the bank.
    ASSERT_TRUE(bank) << c.what << ": " << bank.error().message;
    SCOPED_TRACE(c.what);
    // The temporary bytes passed to create are gone by now, so what the checks read can't depend
    // on them.
    c.check(*bank);
  }
}

TEST(SoundFontFile, SampleHeadersAndPresetRecordsAreReadAsWritten) {
  auto plan = minimal_bank();
  // Fields differ from each other and from the builder's defaults, so a swapped or skipped field
  // would show. The negative correction tests that the byte is read as signed.
  plan.samples[0] = {.name = "tone", .start = 2, .end = 90, .loop_start = 12, .loop_end = 88, .rate = 22050,
                     .pitch = 69, .correction = -7, .link = 3, .type = 4};
  plan.presets[0].patch = 17;
  // Above 128, which shows that bank numbers aren't cut off at the drum bank.
  plan.presets[0].bank = 129;
  auto bank = SoundFont::create(plan.bytes());
  ASSERT_TRUE(bank) << bank.error().message;
  const auto& h = bank->sample_headers()[0];
  EXPECT_EQ(h.name, "tone");
  EXPECT_EQ(std::tuple(h.start, h.end, h.start_loop, h.end_loop, h.sample_rate), std::tuple(2, 90, 12, 88, 22050));
  EXPECT_EQ(std::tuple(int{h.original_pitch}, int{h.pitch_correction}, int{h.link}, int{h.type}), std::tuple(69, -7, 3, 4));
  const auto& r = bank->instruments()[0].regions[0];
  // The zone has no offset generators, so the region must repeat the header's addresses and tuning
  // unchanged.
  EXPECT_EQ(std::tuple(r.sample_start, r.sample_end, r.sample_original_pitch, r.sample_pitch_correction),
            std::tuple(2, 90, 69, -7));
  EXPECT_EQ(bank->presets()[0].patch_number, 17);
  EXPECT_EQ(bank->presets()[0].bank_number, 129);
  // The chunk holds two zero bytes after the text, and they must not become part of the name.
  EXPECT_EQ(bank->info().bank_name, "Test");
}

}  // namespace
}  // namespace timbrel
