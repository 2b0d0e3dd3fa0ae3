// Installing the General MIDI SoundFont from uploads and from the cache file.
#include "engine/sf/soundfont_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "tests/engine/sf/sf3_fixtures.h"
#include "tests/support/scoped_env.h"

namespace native_engine::sf {
namespace {

namespace fs = std::filesystem;
using sf3::Bytes;
using sf3::read_file;
using ::testing::HasSubstr;

// Read from disk once and shared by all tests, several of which compare cache contents with it.
const Bytes& tim() {
  static const Bytes bytes = read_file("/usr/share/sounds/sf2/TimGM6mb.sf2");
  return bytes;
}

Bytes small_bank() { return timbrel::testing::minimal_bank().bytes(); }

// A one-preset SF3 bank: its one sample is an Ogg Vorbis stream.
Bytes small_sf3() {
  // The stream makes up the whole sample data, so the sample runs from byte 0 to its size, while
  // the loop counts decoded frames.
  auto plan = timbrel::testing::minimal_bank();
  plan.sample_bytes = sf3::mono_1000();
  plan.samples[0] = {.name = "tone", .start = 0, .end = static_cast<std::uint32_t>(plan.sample_bytes.size()),
                     .loop_start = 100, .loop_end = 900, .type = 0x11};
  return plan.layout().bytes(true);
}

// The temporary stream closes at the end of its statement, so the file is complete when the
// function returns.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The audio state and the server as installing sees them.
struct Engine {
  // The links may be called from several threads at once, as in the overlapping uploads. Tests
  // read the records without the lock, after the uploads have returned or their threads are
  // joined.
  std::mutex mutex;
  std::vector<std::size_t> installed;  // preset counts, in order of installing
  std::vector<SoundFontStatus> statuses;
  int rebuilds = 0;
  // When false, install_font records nothing and returns false, which is how an installer learns
  // that no engine took the bank.
  bool running = true;

  // The callbacks hold a pointer to this object, so an Engine must outlive any Installer that is
  // given its links.
  InstallLinks links() {
    return {
        .install_font =
            [this](synth::SharedSoundFont font) {
              std::scoped_lock hold(mutex);
              if (running) installed.push_back(font->presets().size());
              return running;
            },
        .set_status =
            [this](SoundFontStatus status) {
              std::scoped_lock hold(mutex);
              statuses.push_back(std::move(status));
            },
        .rebuild_project =
            [this] {
              std::scoped_lock hold(mutex);
              ++rebuilds;
            },
    };
  }
};

class InstallTest : public ::testing::Test {
 protected:
  fs::path folder = harmalux::testing::scratch_dir("soundfont-install");
  // Initialised after folder, on which it depends. Its parent folder does not exist at first, so
  // keeping a bank has to create it.
  fs::path cache = folder / "harmalux-native-engine" / "gm.sf2";
  Engine engine;
  // Counted by the parser itself, so the tests do not depend on a fixed number of presets.
  std::size_t tim_sounds = timbrel::SoundFont::create(tim())->presets().size();
};

TEST_F(InstallTest, AnSf2UploadInstallsKeepsItsBytesAndARestartLoadsThem) {
  Installer installer(engine.links(), cache);
  ::testing::internal::CaptureStdout();
  installer.upload(tim());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), fmt::format("[gm] SoundFont ready · {} sounds\n", tim_sounds));
  EXPECT_EQ(engine.statuses, (std::vector{SoundFontStatus::loading(), SoundFontStatus::ready()}));
  EXPECT_EQ(engine.installed, std::vector{tim_sounds});
  EXPECT_EQ(engine.rebuilds, 1);
  // A plain SF2 is kept byte for byte as uploaded.
  EXPECT_EQ(read_file(cache), tim());

  // A new engine and a new installer share only the cache path with the first pair, as after a
  // restart.
  Engine restarted;
  Installer again(restarted.links(), cache);
  again.load_cached();
  EXPECT_EQ(restarted.installed, std::vector{tim_sounds});
  EXPECT_EQ(restarted.statuses, (std::vector{SoundFontStatus::loading(), SoundFontStatus::ready()}));
  EXPECT_EQ(restarted.rebuilds, 1);
}

TEST_F(InstallTest, AnSf3UploadKeepsTheConvertedBank) {
  Installer installer(engine.links(), cache);
  installer.upload(small_sf3());
  ASSERT_EQ(engine.statuses.back(), SoundFontStatus::ready()) << engine.statuses.back().message;
  auto kept = read_file(cache);
  auto bank = timbrel::SoundFont::create(kept);
  ASSERT_TRUE(bank) << bank.error().message;
  // The end now counts decoded points, 1000 of them, where the upload had the stream's size in
  // bytes.
  EXPECT_EQ(bank->sample_headers()[0].end, 1000);
  EXPECT_EQ(bank->sample_headers()[0].type & 0x10, 0);
}

TEST_F(InstallTest, WithoutACacheFileNothingHappens) {
  Installer installer(engine.links(), cache);
  installer.load_cached();
  fs::create_directories(cache);  // a folder in its place counts as none
  installer.load_cached();
  EXPECT_TRUE(engine.statuses.empty());
  EXPECT_EQ(engine.rebuilds, 0);
  // With no cache path an upload still installs and ends ready; the bank is just not kept.
  Installer nowhere(engine.links(), std::nullopt);
  nowhere.upload(small_bank());
  EXPECT_EQ(engine.statuses.back(), SoundFontStatus::ready());
}

TEST_F(InstallTest, TheCacheFileLiesInTheCacheFolderOrNowhere) {
  struct Case {
    std::optional<std::string> home, cache_home;
    std::optional<fs::path> file;
  };
  // XDG_CACHE_HOME wins over HOME and works without it. In the last case both are set but
  // unusable, one empty and the other relative, and count as absent.
  const std::vector<Case> cases = {
      {"/home/someone", std::nullopt, "/home/someone/.cache/harmalux-native-engine/gm.sf2"},
      {"/home/someone", "/var/cache/someone", "/var/cache/someone/harmalux-native-engine/gm.sf2"},
      {std::nullopt, "/var/cache/someone", "/var/cache/someone/harmalux-native-engine/gm.sf2"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    harmalux::testing::ScopedEnv env;
    env.assign("HOME", c.home);
    env.assign("XDG_CACHE_HOME", c.cache_home);
    EXPECT_EQ(cache_file(), c.file) << c.home.value_or("(no home)") << " " << c.cache_home.value_or("(no cache)");
  }
}

// Without a cache folder a "gm.sf2" in the working folder is someone else's file: never read, never replaced.
TEST_F(InstallTest, WithoutACacheFolderTheWorkingFoldersBankIsLeftAlone) {
  // Placed exactly where a bare file name would resolve once the working folder is changed below.
  write_bytes(folder / "gm.sf2", tim());
  harmalux::testing::ScopedEnv env;
  env.unset("HOME");
  env.unset("XDG_CACHE_HOME");
  const fs::path was = fs::current_path();
  fs::current_path(folder);
  // No cache path is passed, so the installer falls back to its default under the cleared
  // environment.
  Installer installer(engine.links());
  installer.load_cached();
  installer.upload(small_bank());
  fs::current_path(was);
  // Just one pair of statuses, from the upload: load_cached found nothing to load and reported
  // nothing.
  EXPECT_EQ(engine.statuses, (std::vector{SoundFontStatus::loading(), SoundFontStatus::ready()}));
  EXPECT_EQ(engine.installed, std::vector<std::size_t>{1});
  EXPECT_EQ(read_file(folder / "gm.sf2"), tim());
}

TEST_F(InstallTest, FailuresBecomeTheStatusAndLeaveTheKeptBank) {
  struct Case {
    const char* what;
    std::function<void(Installer&)> act;
    std::string text;
  };
  // The first 100,000 bytes keep the start of the file intact, so the failure comes from data that
  // ends too early.
  const Bytes truncated(tim().begin(), tim().begin() + 100000);
  std::vector<Case> cases{
      {"an upload that does not parse", [](Installer& i) { i.upload(Bytes(100, 7)); }, "The SoundFont does not load: Not a SoundFont"},
      {"an sf2 that does not parse",
       [&](Installer& i) {
         auto plan = timbrel::testing::minimal_bank();
         plan.samples[0].end = 100000;
         i.upload(plan.bytes());
       },
       "The SoundFont does not load: sanity check failed"},
      {"a truncated cache file",
       [&](Installer& i) {
         write_bytes(cache, truncated);
         i.load_cached();
       },
       "The SoundFont does not load: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with a good bank in the cache, so that a failed upload can be seen to leave
    // it alone.
    write_bytes(cache, small_bank());
    Engine fresh;
    Installer installer(fresh.links(), cache);
    c.act(installer);
    ASSERT_FALSE(fresh.statuses.empty());
    EXPECT_EQ(fresh.statuses.front(), SoundFontStatus::loading());
    EXPECT_EQ(fresh.statuses.back().state, SoundFontStatus::State::failed);
    EXPECT_THAT(fresh.statuses.back().message, HasSubstr(c.text));
    EXPECT_TRUE(fresh.installed.empty());
    // The project is rebuilt once after a failure too, just as after a success.
    EXPECT_EQ(fresh.rebuilds, 1);
    // The case names decide here: both upload cases start with "an", while "a truncated cache
    // file" does not and has overwritten the cache itself.
    if (std::string(c.what).starts_with("an")) {
      EXPECT_EQ(read_file(cache), small_bank());
    }
  }
}

TEST_F(InstallTest, WithoutARunningEngineTheUploadFails) {
  engine.running = false;
  Installer installer(engine.links(), cache);
  installer.upload(small_bank());
  EXPECT_EQ(engine.statuses.back(), SoundFontStatus::failed("The engine is not running"));
  // A bank the engine did not take must not reach the cache either, or the next start would load
  // it.
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(InstallTest, AnUnwritableCacheFolderStillEndsReady) {
  // A regular file stands where the cache folder would be, so creating the folder fails whatever
  // the user's permissions are.
  write_bytes(folder / "blocked", {1});
  Installer installer(engine.links(), folder / "blocked" / "gm.sf2");
  ::testing::internal::CaptureStderr();
  installer.upload(small_bank());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[gm] could not keep the SoundFont for next time: "));
  // A bank that is installed but could not be kept counts as a success; the problem is only
  // printed.
  EXPECT_EQ(engine.statuses.back(), SoundFontStatus::ready());
  EXPECT_EQ(engine.installed.size(), 1u);
}

TEST_F(InstallTest, OverlappingUploadsLeaveTheLastInstalledBankCached) {
  Installer installer(engine.links(), cache);
  const std::size_t small_sounds = 1;
  ::testing::internal::CaptureStdout();
  // Several rounds give the two threads more chances to interleave in different ways.
  for (int round = 0; round < 4; ++round) {
    std::jthread a([&] { installer.upload(tim()); });
    std::jthread b([&] { installer.upload(small_bank()); });
    a.join();
    b.join();
    // The preset count tells the banks apart. If installing and keeping were not done as one step,
    // the threads could install in one order and write the cache in the other, and the next start
    // would load the wrong bank.
    const auto last = engine.installed.back();
    EXPECT_EQ(read_file(cache), last == small_sounds ? small_bank() : tim()) << "round " << round;
  }
  ::testing::internal::GetCapturedStdout();
  // Four rounds of two uploads: none is skipped, even when another is under way.
  EXPECT_EQ(engine.installed.size(), 8u);
}

TEST_F(InstallTest, ACachedBankOlderThanAnInstalledUploadIsNotInstalled) {
  write_bytes(cache, tim());
  Installer installer(engine.links(), cache);
  installer.upload(small_bank());
  // Cleared so that anything recorded from here on comes from load_cached. The upload has also
  // replaced the older bank in the cache by now.
  engine.installed.clear();
  installer.load_cached();
  EXPECT_TRUE(engine.installed.empty());
  EXPECT_EQ(read_file(cache), small_bank());
}

TEST_F(InstallTest, ACrashWhileKeepingABankLeavesTheOldCacheWhole) {
  write_bytes(cache, small_bank());
  // 400 MiB, built before the fork so that the child has nothing to do but write.
  const Bytes large(400u << 20, 0x5A);  // long enough to be cut off while written
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner. _exit ends it without running exit handlers or
  // flushing output buffers copied from the parent.
  if (child == 0) {
    (void)write_cache(cache, large);
    ::_exit(0);
  }
  // A compromise in timing: the child needs a moment to start writing but must not finish. The
  // assertion on its exit status fails if it did.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  ::kill(child, SIGKILL);
  // SIGKILL cannot be caught, so the child gets no chance to tidy up. Waiting for it ensures that
  // nothing is still being written when the cache is read.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write finished before the crash";
  // The unfinished bytes never stood under the cache's own name, so the old bank is still
  // complete.
  EXPECT_EQ(read_file(cache), small_bank());

  Installer installer(engine.links(), cache);
  installer.load_cached();
  EXPECT_EQ(engine.statuses.back(), SoundFontStatus::ready());
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(cache.parent_path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"gm.sf2"});  // the half-written file is cleared away
}

}  // namespace
}  // namespace native_engine::sf
