// The JSON forms of plugins and parameters, the scan cache file's exact text and reading rules, and
// how the answer is picked out of a scanner child's output.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "engine/plugins/isolated/isolated_scan.h"
#include "engine/plugins/isolated/scan_cache.h"
#include "engine/plugins/plugin_info.h"

namespace {

using native_engine::plugins::ParamInfo;
using native_engine::plugins::PluginInfo;
namespace isolated = native_engine::plugins::isolated;

// The fields stand in the order id, name, vendor, kind, format. The five-string array form and the
// written JSON below depend on that same order, so reordering the fields changes both.
const PluginInfo TONE{"clap:harmalux.test.tone", "Test Tone", "Harmalux Tests", "instrument", "clap"};

// Syntax errors from parsing and shape errors from reading both end up as one described string, so
// the case table can look for its expected words without knowing which stage refused the text.
std::expected<PluginInfo, std::string> read_plugin(std::string_view text) {
  auto document = harmalux::json::parse(text);
  if (!document) return std::unexpected(harmalux::json::describe(text, document.error()));
  auto info = harmalux::json::read_as<PluginInfo>(*document);
  if (!info) return std::unexpected(harmalux::json::describe(text, info.error()));
  return *info;
}

TEST(PluginRecords, PluginInfoReadsAsObjectOrFiveStringsAndNamesWhatIsWrong) {
  struct Case {
    std::string text;
    std::string failure;  // empty: reads as TONE
  };
  // The first case carries an unknown member "x", which is skipped. A repeated `id` is refused
  // even though both values are "a", and an array one string short is reported by the length it
  // has, 4.
  const std::vector<Case> cases = {
      {R"({"id":"clap:harmalux.test.tone","name":"Test Tone","vendor":"Harmalux Tests","kind":"instrument","format":"clap","x":[1]})", ""},
      {R"(["clap:harmalux.test.tone","Test Tone","Harmalux Tests","instrument","clap"])", ""},
      {R"({"id":"a","name":"b","kind":"c","format":"d"})", "missing field `vendor`"},
      {R"({"id":"a","id":"a","name":"b","vendor":"v","kind":"c","format":"d"})", "duplicate field `id`"},
      {R"(["a","b","c","d"])", "invalid length 4"},
      {R"({"id":1,"name":"b","vendor":"v","kind":"c","format":"d"})", "invalid type"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    const auto read = read_plugin(test.text);
    if (test.failure.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, TONE);
    } else {
      ASSERT_FALSE(read);
      // A substring is enough here, so whatever else the description says around the expected
      // words can change freely.
      EXPECT_NE(read.error().find(test.failure), std::string::npos) << read.error();
    }
  }
}

TEST(PluginRecords, WrittenCompactInFieldOrderWithNonFiniteNumbersAsNull) {
  EXPECT_EQ(native_engine::plugins::plugin_list_json({TONE}),
            R"([{"id":"clap:harmalux.test.tone","name":"Test Tone","vendor":"Harmalux Tests","kind":"instrument","format":"clap"}])");
  harmalux::json::Writer out;
  // JSON has no NaN, so the quiet NaN in `value` has to come out as null. The whole-number floats
  // keep their ".0" (2 becomes 2.0) while the integer id stays a plain 7.
  write(out, ParamInfo{7, "Gain", 0, 2, 1, std::numeric_limits<float>::quiet_NaN(), ""});
  EXPECT_EQ(out.text(), R"({"id":7,"name":"Gain","min":0.0,"max":2.0,"default":1.0,"value":null,"unit":""})");
}

TEST(ScanCache, FileTextIsPrettyPrintedWithTwoSpaces) {
  // Three different outcomes: a bundle with one plugin, a bundle examined and found empty, and a
  // bundle whose scan failed. The empty list must be written as [] and the absent one as null, or
  // the last two would differ only by their error.
  const isolated::CacheEntries entries = {
      {"clap|/a.clap", {12, std::vector<PluginInfo>{TONE}, std::nullopt}},
      {"clap|/b.clap", {0, std::vector<PluginInfo>{}, std::nullopt}},
      {"clap|/c.clap", {5, std::nullopt, "it did not answer within 30 s"}},
  };
  const std::string text = isolated::cache_text(entries);
  EXPECT_EQ(text, R"({
  "entries": {
    "clap|/a.clap": {
      "modified": 12,
      "plugins": [
        {
          "id": "clap:harmalux.test.tone",
          "name": "Test Tone",
          "vendor": "Harmalux Tests",
          "kind": "instrument",
          "format": "clap"
        }
      ],
      "error": null
    },
    "clap|/b.clap": {
      "modified": 0,
      "plugins": [],
      "error": null
    },
    "clap|/c.clap": {
      "modified": 5,
      "plugins": null,
      "error": "it did not answer within 30 s"
    }
  }
})");
  // Reading the text back must give equal entries, which also shows that [] and null stay distinct
  // on the way in.
  const auto back = isolated::read_cache_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, entries);
  EXPECT_EQ(isolated::cache_text({}), "{\n  \"entries\": {}\n}");
}

TEST(ScanCache, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::size_t> entries;  // none: the whole cache is refused
  };
  // In the array form the outer array holds only the entries object, and each entry is modified,
  // plugins, error in that order. An entry may leave out plugins and error, but `entries` itself
  // is required. One unreadable plugin refuses the whole cache, not just its own entry.
  const std::vector<Case> cases = {
      {"an extra top-level member", R"({"entries":{},"version":3})", 0},
      {"an entry without plugins and error", R"({"entries":{"clap|/x":{"modified":4}}})", 1},
      {"array forms", R"([{"clap|/x":[4,[["a","b","c","d","e"]],null]}])", 1},
      {"a negative time", R"({"entries":{"clap|/x":{"modified":-1,"plugins":[]}}})", std::nullopt},
      {"no entries", R"({"other":{}})", std::nullopt},
      {"one bad plugin", R"({"entries":{"clap|/x":{"modified":1,"plugins":[{"id":"a"}]}}})", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto cache = isolated::read_cache_text(test.text);
    // Once this holds, a cache that was read also has an expected count, so both dereferences
    // below are valid.
    ASSERT_EQ(cache.has_value(), test.entries.has_value());
    if (cache) {
      EXPECT_EQ(cache->entries.size(), *test.entries);
    }
  }
  // The table checks only how many entries were read; this checks that left-out members become
  // empty optionals.
  const auto bare = isolated::read_cache_text(R"({"entries":{"clap|/x":{"modified":4}}})");
  EXPECT_EQ(bare->entries.at("clap|/x"), (isolated::CacheEntry{4, std::nullopt, std::nullopt}));
}

TEST(ScannerAnswer, TheLastLineThatBeginsWithABracketIsTheAnswer) {
  const std::string good = R"([["clap:x","X","V","effect","clap"]])";
  struct Case {
    std::string name;
    std::string output;
    std::string failure;  // empty: one plugin "clap:x"
  };
  // The search goes by the line's first character alone. "[[oops" is passed over because a later
  // line also begins with a bracket, and "bye" because it does not. Once "[not json" is chosen,
  // its failure is final: the good line before it is not tried instead.
  const std::vector<Case> cases = {
      {"alone", good + "\n", ""},
      {"without a final line feed, after chatter", "loading\n[[oops\n" + good, ""},
      {"with a carriage return, then plain lines", good + "\r\nbye\n\n", ""},
      {"a later line that is not JSON", good + "\n[not json\n", "the scanner's answer was unreadable: "},
      {"an answer with something after it", good + " x\n", "the scanner's answer was unreadable: "},
      {"only an indented bracket", " " + good + "\n", "the scanner said nothing"},
      {"nothing", "", "the scanner said nothing"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto answer = isolated::read_answer(test.output);
    if (test.failure.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      ASSERT_EQ(answer->size(), 1u);
      EXPECT_EQ(answer->front().id, "clap:x");
    } else {
      ASSERT_FALSE(answer);
      // Only the beginning is compared, because the unreadable case goes on after the colon with
      // details this table leaves open.
      EXPECT_TRUE(answer.error().starts_with(test.failure)) << answer.error();
    }
  }
}

}  // namespace
