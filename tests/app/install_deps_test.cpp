// The dependency script on a ready machine, with the package and node tools stood in by recorders:
// starting the app (--run) fetches nothing that only the tests use; the full run fetches the
// browser-test tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "../services/command.h"
#include "test_paths.h"

namespace harmalux::testing {
namespace {

namespace fs = std::filesystem;

void write_program(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InstallDeps, StartingTheAppFetchesNothingOnlyTheTestsUse) {
  const auto dir = scratch_dir("install-deps");
  const auto checkout = dir / "checkout";
  const auto bin = dir / "bin";
  const auto log = dir / "calls.txt";
  fs::create_directories(checkout / "scripts");
  fs::create_directories(bin);
  fs::copy_file(source_dir() / "scripts/install-deps.sh", checkout / "scripts/install-deps.sh");
  // ONNX Runtime is in place already.
  fs::create_directories(checkout / ".deps/onnxruntime/lib");
  fs::create_directories(checkout / ".deps/onnxruntime/include");
  std::ofstream(checkout / ".deps/onnxruntime/lib/libonnxruntime.so") << "x";
  std::ofstream(checkout / ".deps/onnxruntime/include/onnxruntime_c_api.h") << "x";
  // Every package is installed; anything that would fetch or install says so in the log.
  write_program(bin / "dpkg-query", "printf 'install ok installed'");
  write_program(bin / "node", "exit 0");
  for (const char* tool : {"npm", "apt-get", "sudo"}) {
    write_program(bin / tool, fmt::format("echo \"{} $*\" >>'{}'", tool, log.string()));
  }
  const std::string run = fmt::format("env PATH='{}:/usr/bin:/bin' bash '{}'", bin.string(),
                                      (checkout / "scripts/install-deps.sh").string());

  const auto for_the_app = run_command(run + " --run");
  EXPECT_EQ(for_the_app.status, 0) << for_the_app.output;
  EXPECT_EQ(read(log), "") << "nothing is fetched to run the app";

  const auto for_the_tests = run_command(run);
  EXPECT_EQ(for_the_tests.status, 0) << for_the_tests.output;
  EXPECT_NE(read(log).find("npm install"), std::string::npos) << read(log);
  EXPECT_EQ(read(log).find("apt-get"), std::string::npos) << read(log);

  // On a bare machine: the app's start installs the browser and the encoder its jobs run, and none
  // of the tests' servers, fixtures and peers.
  write_program(bin / "dpkg-query", "exit 1");
  struct Case {
    std::string flag;
    bool test_packages;
  };
  for (const Case& c : {Case{" --run", false}, Case{"", true}}) {
    SCOPED_TRACE(c.flag);
    fs::remove(log);
    EXPECT_EQ(run_command(run + c.flag).status, 0);
    const std::string calls = read(log);
    const auto install = calls.find("apt-get install");
    ASSERT_NE(install, std::string::npos) << calls;
    const std::string listed = calls.substr(install, calls.find('\n', install) - install) + " ";
    for (const char* package : {" chromium ", " ffmpeg ", " libpulse-dev "}) {
      EXPECT_NE(listed.find(package), std::string::npos) << package << listed;
    }
    for (const char* package : {" pulseaudio ", " xvfb ", " jackd2 ", " python3-onnx ", " fluidsynth ", " timgm6mb-soundfont "}) {
      EXPECT_EQ(listed.find(package) != std::string::npos, c.test_packages) << package << listed;
    }
  }
}

}  // namespace
}  // namespace harmalux::testing
