// Scanning our test bundles in real scanner children: results and failures remembered in the cache
// file, bundles that crash, hang or babble left out with their texts, and the engine going on.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/plugins/clap/clap_scan.h"
#include "engine/plugins/isolated/isolated_scan.h"
#include "engine/plugins/isolated/scan_cache.h"
#include "engine/plugins/native_plugin.h"
#include "plugin_test_kit.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
namespace isolated = native_engine::plugins::isolated;
using native_engine::plugins::PluginInfo;
using plugin_tests::PrivateHome;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> ids_of(std::vector<PluginInfo> plugins) {
  std::vector<std::string> ids;
  for (const PluginInfo& info : plugins) ids.push_back(info.id);
  std::ranges::sort(ids);
  return ids;
}

// Scanner children started so far, as the scanner program counts them.
struct ChildCount {
  explicit ChildCount(PrivateHome& home) : file(home.root / "children.log") {
    home.env.set("HARMALUX_TEST_SCAN_LOG", file.string());
  }
  std::size_t operator()() const { return plugin_tests::lines_of(read_text(file)).size(); }
  fs::path file;
};

// The cache entries of this test's bundles (the process-wide map also holds earlier tests' ones).
std::size_t entries_under(const isolated::Cache& cache, const fs::path& root) {
  return static_cast<std::size_t>(std::ranges::count_if(
      cache.entries, [&](const auto& entry) { return entry.first.starts_with("clap|" + root.string() + "/"); }));
}

struct Captured {
  std::vector<PluginInfo> plugins;
  std::string errors;
};

// What clap::scan returns and writes to standard error (children's lines included).
Captured scan_capturing() {
  testing::internal::CaptureStderr();
  Captured out{native_engine::plugins::clap::scan(), ""};
  out.errors = testing::internal::GetCapturedStderr();
  return out;
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Our scanner program in a process of its own, with the test's environment.
ToolRun run_tool(const fs::path& scratch, const std::string& arguments) {
  const fs::path out = scratch / "tool.out";
  const fs::path err = scratch / "tool.err";
  const int status = std::system(fmt::format("'{}' {} >'{}' 2>'{}'", plugin_tests::scanner_program().string(),
                                             arguments, out.string(), err.string())
                                     .c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out), read_text(err)};
}

void shift_time(const fs::path& path, std::chrono::seconds by) {
  fs::last_write_time(path, fs::last_write_time(path) + by);
}

TEST(IsolatedScan, FindsOurPluginsWritesTheCacheAndServesTheNextScansFromIt) {
  PrivateHome home("found", {"tone", "gain", "editor", "quirks"});
  ChildCount children(home);
  const std::vector<std::string> expected = {
      "clap:harmalux.test.gain",      "clap:harmalux.test.gui.large", "clap:harmalux.test.gui.small",
      "clap:harmalux.test.initfails", "clap:harmalux.test.nodesc",    "clap:harmalux.test.noprocess",
      "clap:harmalux.test.slowstart", "clap:harmalux.test.tone"};

  const auto first = native_engine::plugins::scan();
  EXPECT_EQ(ids_of(first), expected);
  EXPECT_EQ(children(), 4u);
  const auto tone = std::ranges::find(first, std::string("clap:harmalux.test.tone"), &PluginInfo::id);
  ASSERT_NE(tone, first.end());
  EXPECT_EQ(*tone, (PluginInfo{"clap:harmalux.test.tone", "Test Tone", "Harmalux Tests", "instrument", "clap"}));
  // The gain effect's features "Instrument" and "instrument " do not make an instrument.
  EXPECT_EQ(std::ranges::find(first, std::string("clap:harmalux.test.gain"), &PluginInfo::id)->kind, "effect");

  const auto cache = isolated::read_cache_text(read_text(home.cache_file()));
  ASSERT_TRUE(cache);
  ASSERT_EQ(entries_under(*cache, home.root), 4u);
  const fs::path tone_bundle = home.clap_folder() / "tone.clap";
  const isolated::CacheEntry& entry = cache->entries.at("clap|" + tone_bundle.string());
  EXPECT_EQ(entry.modified, isolated::modified(tone_bundle));
  EXPECT_EQ(entry.plugins, std::vector<PluginInfo>{*tone});
  EXPECT_FALSE(entry.error);

  // Again in this process, and in a fresh one that reads the file: no child, no write.
  struct stat before {};
  ::stat(home.cache_file().c_str(), &before);
  EXPECT_EQ(ids_of(native_engine::plugins::scan()), expected);
  const ToolRun again = run_tool(home.root, "--list");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, native_engine::plugins::plugin_list_json(first) + "\n");
  EXPECT_EQ(children(), 4u);
  struct stat after {};
  ::stat(home.cache_file().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(IsolatedScan, CrashingHangingAndUnreadableBundlesAreLeftOutAndRemembered) {
  PrivateHome home("failures", {"tone", "crash", "hang", "garbage"});
  home.env.set("HARMALUX_TEST_GARBAGE", "unterminated");
  ChildCount children(home);
  // Long enough for a slow child on a loaded machine, short enough for the hanging one.
  isolated::set_answer_time_limit(std::chrono::seconds(15));
  // Under the sanitizers the crashing child would first write a symbolised report, which on a
  // loaded machine can outlast the limit: it dies of its signal at once instead.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  home.env.set("ASAN_OPTIONS", fmt::format("{}:handle_segv=0:handle_sigbus=0", sanitizer ? sanitizer : ""));

  const Captured first = scan_capturing();
  EXPECT_EQ(ids_of(first.plugins), std::vector<std::string>{"clap:harmalux.test.tone"});
  const auto bundle = [&](const char* name) { return (home.clap_folder() / name).string(); };
  for (const std::string& line : {
           // The signal that ended it follows.
           fmt::format("[plugins] {}: it crashed the scanner (", bundle("crash.clap")),
           fmt::format("[plugins] {}: it did not answer within 15 s \u2014 left out until it changes\n",
                       bundle("hang.clap")),
           fmt::format("[plugins] {}: the scanner's answer was unreadable: ", bundle("garbage.clap")),
       }) {
    EXPECT_NE(first.errors.find(line), std::string::npos) << line << "\nin:\n" << first.errors;
  }
  EXPECT_EQ(children(), 4u);

  // Unchanged, they are skipped with their reasons; a changed one is examined again.
  shift_time(home.clap_folder() / "garbage.clap", std::chrono::seconds(10));
  home.env.set("HARMALUX_TEST_GARBAGE", "before");
  const Captured second = scan_capturing();
  EXPECT_EQ(ids_of(second.plugins), (std::vector<std::string>{"clap:harmalux.test.loud", "clap:harmalux.test.tone"}));
  EXPECT_NE(second.errors.find(fmt::format("[plugins] skipped {} (it failed before: it crashed the scanner (",
                                           bundle("crash.clap"))),
            std::string::npos)
      << second.errors;
  EXPECT_NE(second.errors.find(fmt::format("[plugins] skipped {} (it failed before: it did not answer within 15 s)\n",
                                           bundle("hang.clap"))),
            std::string::npos);
  EXPECT_EQ(children(), 5u);

  const auto cache = isolated::read_cache_text(read_text(home.cache_file()));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->entries.at("clap|" + bundle("hang.clap")).error, "it did not answer within 15 s");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(cache->entries.at("clap|" + bundle("crash.clap")).error, "it crashed the scanner (signal: 11 (SIGSEGV))");
#endif
  EXPECT_FALSE(cache->entries.at("clap|" + bundle("hang.clap")).plugins);
}

TEST(IsolatedScan, AnswersAmongOtherOutput) {
  PrivateHome home("garbage", {"garbage"});
  const fs::path bundle = home.clap_folder() / "garbage.clap";
  // A scanner of our own making, for output after the answer (our program ends right after it).
  const fs::path script = home.root / "scanner.sh";
  const std::string answer =
      R"([{"id":"clap:harmalux.test.loud","name":"Loud","vendor":"Harmalux Tests","kind":"effect","format":"clap"}])";
  struct Case {
    std::string garbage;  // HARMALUX_TEST_GARBAGE for our scanner, or what the script prints
    bool scripted;
    std::string failure;  // empty: the bundle's one plugin
  };
  for (const Case& test : std::vector<Case>{{"before", false, ""},
                                            {"unterminated", false, "the scanner's answer was unreadable: "},
                                            {"invalid", false, "the scanner said nothing"},
                                            {answer + "\ngoodbye\n", true, ""},
                                            {answer + "\n[not json\n", true, "the scanner's answer was unreadable: "}}) {
    SCOPED_TRACE(test.garbage);
    if (test.scripted) {
      std::ofstream(script) << "#!/bin/sh\ncat <<'EOF'\n" << test.garbage << "EOF\n";
      fs::permissions(script, fs::perms::owner_all);
      home.env.set("HARMALUX_ENGINE_SCANNER", script.string());
    }
    home.env.set("HARMALUX_TEST_GARBAGE", test.garbage);
    const auto found = isolated::scan_in_child("clap", bundle);
    if (test.failure.empty()) {
      ASSERT_TRUE(found) << found.error().text;
      EXPECT_EQ(ids_of(*found), std::vector<std::string>{"clap:harmalux.test.loud"});
    } else {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().text.starts_with(test.failure)) << found.error().text;
      EXPECT_TRUE(found.error().bundles_own);
    }
  }
  home.env.set("HARMALUX_ENGINE_SCANNER", (home.root / "no-such-program").string());
  const auto missing = isolated::scan_in_child("clap", bundle);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "could not start the scanner: No such file or directory");
  EXPECT_FALSE(missing.error().bundles_own);
}

// A scanner that cannot start is the engine's failure, not the bundle's: nothing is remembered, and
// the next scan examines the bundle.
TEST(IsolatedScan, AScannerThatDoesNotStartIsNotHeldAgainstTheBundle) {
  PrivateHome home("no-scanner", {"tone"});
  const fs::path tone = home.clap_folder() / "tone.clap";
  home.env.set("HARMALUX_ENGINE_SCANNER", (home.root / "no-such-program").string());
  const Captured failed = scan_capturing();
  EXPECT_TRUE(failed.plugins.empty());
  EXPECT_NE(failed.errors.find(fmt::format("[plugins] {}: could not start the scanner: No such file or directory\n",
                                           tone.string())),
            std::string::npos)
      << failed.errors;
  EXPECT_FALSE(fs::exists(home.cache_file()));

  home.env.set("HARMALUX_ENGINE_SCANNER", plugin_tests::scanner_program().string());
  EXPECT_EQ(ids_of(scan_capturing().plugins), std::vector<std::string>{"clap:harmalux.test.tone"});
}

// An upgrade replaces the program's file while it runs: scanner children still start.
TEST(IsolatedScan, ScannersStillStartAfterTheProgramFileWasReplaced) {
  PrivateHome home("upgraded", {"tone"});
  const fs::path program = home.root / "scanner";
  fs::copy_file(plugin_tests::scanner_program(), program);
  home.env.unset("HARMALUX_ENGINE_SCANNER");
  const fs::path out = home.root / "run.out";
  const fs::path err = home.root / "run.err";
  const int status =
      std::system(fmt::format("'{}' --upgrade-then-list >'{}' 2>'{}'", program.string(), out.string(), err.string())
                      .c_str());
  EXPECT_EQ(status, 0) << read_text(err);
  EXPECT_NE(read_text(out).find(R"("id":"clap:harmalux.test.tone")"), std::string::npos) << read_text(err);
  const auto cache = isolated::read_cache_text(read_text(home.cache_file()));
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->entries.at("clap|" + (home.clap_folder() / "tone.clap").string()).error);
}

// /proc/PID/stat's state: gone (or a zombie nobody reaps) once the process has ended.
bool ended(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// The helper a plugin's entry started, once it has ended.
pid_t ended_helper(const fs::path& pid_file) {
  pid_t helper = 0;
  std::ifstream(pid_file) >> helper;
  EXPECT_GT(helper, 0);
  if (helper <= 0) return 0;
  EXPECT_TRUE(harmalux::testing::wait_until([&] { return ended(helper); }, harmalux::testing::HANG_LIMIT));
  return helper;
}

// A plugin whose entry starts a helper that keeps the scanner's output open: the answer is read
// when the child ends, and the helper ends with the child's process group. When the child then
// hangs, the whole group is ended at the deadline.
TEST(IsolatedScan, HelpersAPluginStartsDoNotHoldTheScanUp) {
  PrivateHome home("helper", {"helper"});
  const fs::path pid_file = home.root / "helper.pid";
  home.env.set("HARMALUX_TEST_HELPER_PID", pid_file.string());
  const auto found = isolated::scan_in_child("clap", home.clap_folder() / "helper.clap", std::chrono::seconds(600));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(ids_of(*found), std::vector<std::string>{"clap:harmalux.test.loud"});
  ended_helper(pid_file);

  fs::remove(pid_file);
  home.env.set("HARMALUX_TEST_HELPER_HANG", "1");
  // Long enough for a slow child on a loaded machine to start its helper.
  const auto hung = isolated::scan_in_child("clap", home.clap_folder() / "helper.clap", std::chrono::seconds(4));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text, "it did not answer within 4 s");
  EXPECT_TRUE(hung.error().bundles_own);
  ended_helper(pid_file);
}

// The child ends without running the plugin's static destructors, which could crash after the
// answer is out.
TEST(IsolatedScan, APluginThatCrashesWhileTheProcessEndsStillAnswers) {
  PrivateHome home("exit-crash", {"exitcrash"});
  const auto found = isolated::scan_in_child("clap", home.clap_folder() / "exitcrash.clap");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(ids_of(*found), std::vector<std::string>{"clap:harmalux.test.loud"});
}

TEST(IsolatedScan, WithoutACacheFolderThereIsNoCacheFile) {
  harmalux::testing::ScopedEnv env;
  for (const char* name : {"HOME", "XDG_CACHE_HOME", "HARMALUX_ENGINE_SCAN_CACHE"}) env.unset(name);
  EXPECT_EQ(isolated::cache_path(), std::nullopt);
}

// A bundle whose library is replaced inside it (its folder and property list untouched) is examined
// again; so is one whose property list is touched.
TEST(IsolatedScan, ReplacingTheLibraryInsideABundleCountsAsAChange) {
  PrivateHome home("replaced");
  ChildCount children(home);
  const fs::path bundle = home.clap_folder() / "folder.clap";
  const fs::path library = bundle / "Contents" / "MacOS" / "plugin.so";
  fs::create_directories(library.parent_path());
  fs::copy_file(plugin_tests::built_clap("gain"), library);
  std::ofstream(bundle / "Contents" / "Info.plist") << "<plist/>";
  const auto frozen = fs::last_write_time(bundle) - std::chrono::hours(1);
  for (const fs::path& path : {bundle, bundle / "Contents" / "Info.plist", library}) fs::last_write_time(path, frozen);

  EXPECT_EQ(ids_of(native_engine::plugins::clap::scan()), std::vector<std::string>{"clap:harmalux.test.gain"});
  fs::copy_file(plugin_tests::built_clap("tone"), library, fs::copy_options::overwrite_existing);
  fs::last_write_time(bundle, frozen);
  fs::last_write_time(bundle / "Contents" / "Info.plist", frozen);
  EXPECT_EQ(ids_of(native_engine::plugins::clap::scan()), std::vector<std::string>{"clap:harmalux.test.tone"});
  EXPECT_EQ(children(), 2u);

  fs::last_write_time(bundle / "Contents" / "Info.plist", fs::file_time_type::clock::now() + std::chrono::minutes(1));
  static_cast<void>(native_engine::plugins::clap::scan());
  EXPECT_EQ(children(), 3u);
}

// The cache file is replaced whole: a reader holding the old file keeps the old content intact, and
// no temporary file is left behind.
TEST(IsolatedScan, TheCacheFileIsReplacedWholeNeverRewrittenInPlace) {
  PrivateHome home("atomic", {"tone"});
  static_cast<void>(native_engine::plugins::clap::scan());
  const std::string first = read_text(home.cache_file());
  ASSERT_FALSE(first.empty());
  const fs::path held = home.root / "held.json";
  fs::create_hard_link(home.cache_file(), held);

  home.install("gain");
  static_cast<void>(native_engine::plugins::clap::scan());
  EXPECT_EQ(read_text(held), first);
  const auto cache = isolated::read_cache_text(read_text(home.cache_file()));
  ASSERT_TRUE(cache);
  EXPECT_EQ(entries_under(*cache, home.root), 2u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.cache_file().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"plugin-scan.json"});
}

// Bundle names come from folder listings: a name full of shell syntax is only ever an argument.
TEST(IsolatedScan, ChildrenGetTheBundlePathAsOneArgumentNeverThroughAShell) {
  PrivateHome home("argv");
  home.install("tone", "x; touch pwned-one #");
  home.install("tone", "$(touch pwned-two)");
  home.install("tone", "`touch pwned-three` 'quoted'");
  const auto found = native_engine::plugins::clap::scan();
  EXPECT_EQ(found.size(), 3u);
  for (const char* name : {"pwned-one", "pwned-two", "pwned-three"}) {
    EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
    EXPECT_FALSE(fs::exists(home.clap_folder() / name)) << name;
  }
}

// A library that does not open in the child keeps the scanner's contract (an empty answer, remembered
// as a success), and why it failed still reaches the engine's standard error.
TEST(IsolatedScan, ALibraryThatDoesNotOpenIsAnEmptySuccessWhoseReasonIsShown) {
  PrivateHome home("not-a-library");
  const fs::path bundle = home.clap_folder() / "broken.clap";
  std::ofstream(bundle) << "not a shared object";
  const Captured scanned = scan_capturing();
  EXPECT_TRUE(scanned.plugins.empty());
  EXPECT_NE(scanned.errors.find(fmt::format("[plugins] Could not load {}: ", bundle.string())), std::string::npos)
      << scanned.errors;
  const auto cache = isolated::read_cache_text(read_text(home.cache_file()));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->entries.at("clap|" + bundle.string()).plugins, std::vector<PluginInfo>{});
}

TEST(IsolatedScan, InProcessOnlyForExactlyOneAndThenWithoutTheCache) {
  PrivateHome home("in-process");
  ChildCount children(home);
  std::size_t bundles = 0;
  for (const char* value : {"true", "1 ", "yes", "1"}) {
    SCOPED_TRACE(value);
    home.env.set("HARMALUX_ENGINE_SCAN_IN_PROCESS", value);
    const fs::path fresh = home.install("tone", fmt::format("tone-{}", ++bundles));
    EXPECT_EQ(native_engine::plugins::clap::scan().size(), bundles);
    const auto cache = isolated::read_cache_text(read_text(home.cache_file()));
    const bool in_process = std::string_view(value) == "1";
    EXPECT_EQ(children(), in_process ? bundles - 1 : bundles);
    EXPECT_EQ(cache && cache->entries.contains("clap|" + fresh.string()), !in_process);
    // Examined here, the library stays open in this process.
    EXPECT_EQ(::dlopen(fresh.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr, in_process);
  }
}

TEST(IsolatedScan, AnEmptyCacheSettingKeepsTheCacheInMemoryOnly) {
  PrivateHome home("memory-only", {"gain"});
  ChildCount children(home);
  home.env.set("HARMALUX_ENGINE_SCAN_CACHE", "");
  EXPECT_EQ(native_engine::plugins::clap::scan().size(), 1u);
  EXPECT_EQ(native_engine::plugins::clap::scan().size(), 1u);
  EXPECT_EQ(children(), 1u);
  EXPECT_FALSE(fs::exists(home.root / "cache"));
}

TEST(IsolatedScan, TheScannerCommandLine) {
  PrivateHome home("command-line", {"tone"});
  const std::string tone = (home.clap_folder() / "tone.clap").string();
  const ToolRun answer = run_tool(home.root, fmt::format("--scan-bundle clap '{}'", tone));
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.out,
            R"([{"id":"clap:harmalux.test.tone","name":"Test Tone","vendor":"Harmalux Tests","kind":"instrument","format":"clap"}])"
            "\n");
  const ToolRun other_kind = run_tool(home.root, fmt::format("--scan-bundle au '{}'", tone));
  EXPECT_EQ(other_kind.status, 0);
  EXPECT_EQ(other_kind.out, "[]\n");
  // Too few or too many arguments start the program normally (ours then says how to use it).
  EXPECT_EQ(run_tool(home.root, "--scan-bundle clap").status, 2);
  EXPECT_EQ(run_tool(home.root, fmt::format("--scan-bundle clap '{}' more", tone)).status, 2);
}

// A cache entry that holds neither plugins nor an error is a failure without a reason.
TEST(IsolatedScan, AnEntryWithoutPluginsOrErrorIsSkippedAsUnknown) {
  PrivateHome home("unknown", {"tone"});
  const fs::path tone = home.clap_folder() / "tone.clap";
  fs::create_directories(home.cache_file().parent_path());
  std::ofstream(home.cache_file()) << fmt::format(R"({{"entries":{{"clap|{}":{{"modified":{}}}}}}})", tone.string(),
                                                  isolated::modified(tone));
  const ToolRun listed = run_tool(home.root, "--list");
  EXPECT_EQ(listed.out, "[]\n");
  EXPECT_NE(listed.err.find(fmt::format("[plugins] skipped {} (it failed before: unknown)", tone.string())),
            std::string::npos)
      << listed.err;
}

}  // namespace

namespace {

// A page may name a plugin that is not installed: each such load rescans, but unchanged bundles
// come from the cache, so no scanner child is started again.
TEST(IsolatedScan, ALoadThatMissesRescansFromTheCache) {
  PrivateHome home("missed", {"tone", "gain"});
  ChildCount children(home);
  static_cast<void>(native_engine::plugins::scan());
  EXPECT_EQ(children(), 2u);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto missed = native_engine::plugins::load("clap:harmalux.test.none", 48000, std::nullopt);
    ASSERT_FALSE(missed);
    EXPECT_EQ(missed.error(), "The plugin harmalux.test.none is not installed on this computer");
  }
  EXPECT_EQ(children(), 2u);
}

}  // namespace
