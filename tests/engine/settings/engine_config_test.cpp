#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/settings/engine_config.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

namespace native_engine::settings {
namespace {

namespace fs = std::filesystem;

// Every test runs with its own configuration folder and none of the engine's variables set.
class EngineConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = harmalux::testing::scratch_dir("engine-config");
    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    for (const char* name :
         {"HARMALUX_ENGINE_PORT", "HARMALUX_ENGINE_FRAMES", "HARMALUX_ENGINE_ORIGINS"}) {
      env_.unset(name);
    }
  }

  void write_config_file(const std::string& name, const std::string& text) {
    fs::create_directories(home_ / "config" / "Harmalux");
    std::ofstream(home_ / "config" / "Harmalux" / name, std::ios::binary) << text;
  }

  fs::path home_;
  harmalux::testing::ScopedEnv env_;
};

struct NumberCase {
  std::optional<std::string> value;  // none: the variable is unset
  std::uint32_t expected;
};

TEST_F(EngineConfigTest, PortFromEnvironment) {
  const std::vector<NumberCase> cases{
      {std::nullopt, 47800}, {"+8080", 8080}, {"8080", 8080},   {"0", 0},
      {"65535", 65535},      {"65536", 47800}, {"-1", 47800},   {"80a", 47800},
      {"", 47800},           {" 80", 47800},   {"+", 47800},    {"++80", 47800},
      {"0x50", 47800},       {"99999999999999999999999", 47800}, {"\xff" "80", 47800},
  };
  for (const auto& c : cases) {
    env_.assign("HARMALUX_ENGINE_PORT", c.value);
    EXPECT_EQ(EngineConfig::from_env().port, c.expected) << c.value.value_or("(unset)");
  }
}

TEST_F(EngineConfigTest, FramesFromEnvironmentAreClamped) {
  const std::vector<NumberCase> cases{
      {std::nullopt, 128}, {"256", 256},       {"+64", 64},          {"16", 16},
      {"4096", 4096},      {"0", 16},          {"8", 16},            {"4097", 4096},
      {"4294967295", 4096}, {"4294967296", 128}, {"fast", 128},      {"", 128},
      {"-256", 128},
  };
  for (const auto& c : cases) {
    env_.assign("HARMALUX_ENGINE_FRAMES", c.value);
    EXPECT_EQ(EngineConfig::from_env().frames, c.expected) << c.value.value_or("(unset)");
  }
}

TEST_F(EngineConfigTest, EnvironmentFramesWinOverTheSavedSize) {
  write_config_file("buffer-frames", "512");
  EXPECT_EQ(EngineConfig::from_env().frames, 512u);
  env_.set("HARMALUX_ENGINE_FRAMES", "256");
  EXPECT_EQ(EngineConfig::from_env().frames, 256u);
  env_.set("HARMALUX_ENGINE_FRAMES", "many");
  EXPECT_EQ(EngineConfig::from_env().frames, 512u);
  write_config_file("buffer-frames", "5000");
  EXPECT_EQ(EngineConfig::from_env().frames, 128u);
}

TEST_F(EngineConfigTest, OriginListFromEnvironment) {
  EXPECT_EQ(EngineConfig::from_env().origins, std::vector<std::string>{"https://*.harmalux.app"});
  env_.set("HARMALUX_ENGINE_ORIGINS", "  https://a.example , , http://localhost:3000 ,");
  EXPECT_EQ(EngineConfig::from_env().origins,
            (std::vector<std::string>{"https://a.example", "http://localhost:3000"}));
  env_.set("HARMALUX_ENGINE_ORIGINS", "");
  EXPECT_TRUE(EngineConfig::from_env().origins.empty());
  // Not UTF-8: as if unset.
  env_.set("HARMALUX_ENGINE_ORIGINS", "https://\xc0\xaf.example");
  EXPECT_EQ(configured_origins(), "https://*.harmalux.app");
}

TEST_F(EngineConfigTest, DevOriginsFileAddsOnlyLocalEntries) {
  write_config_file("dev-origins",
                    "# my machines\r\n"
                    "\n"
                    "   https://*.studio.local   # the studio box\r\n"
                    "http://127.0.0.1:8080\n"
                    "https://www.example.com\n"
                    "http://localhost:3000/app\n"
                    "   \t\n"
                    "#http://localhost:9999\n"
                    "https://*.dev.test");
  EXPECT_EQ(configured_origins(),
            "https://*.harmalux.app,https://*.studio.local,http://127.0.0.1:8080,"
            "https://*.dev.test");
  const auto config = EngineConfig::from_env();
  EXPECT_EQ(config.origins,
            (std::vector<std::string>{"https://*.harmalux.app", "https://*.studio.local",
                                      "http://127.0.0.1:8080", "https://*.dev.test"}));
}

TEST_F(EngineConfigTest, DevOriginsWithAnEmptyEnvironmentList) {
  env_.set("HARMALUX_ENGINE_ORIGINS", "");
  write_config_file("dev-origins", "http://localhost:5173\n");
  EXPECT_EQ(EngineConfig::from_env().origins, std::vector<std::string>{"http://localhost:5173"});
}

TEST_F(EngineConfigTest, UnusableDevOriginsFilesAreIgnored) {
  env_.set("HARMALUX_ENGINE_ORIGINS", "https://a.example");
  EXPECT_EQ(configured_origins(), "https://a.example");  // no file
  write_config_file("dev-origins", "https://www.example.com\n# nothing local\n");
  EXPECT_EQ(configured_origins(), "https://a.example");
  write_config_file("dev-origins", "http://localhost:3000\n\xff\xfe\n");
  EXPECT_EQ(configured_origins(), "https://a.example");  // not UTF-8
  fs::remove(home_ / "config" / "Harmalux" / "dev-origins");
  fs::create_directory(home_ / "config" / "Harmalux" / "dev-origins");
  EXPECT_EQ(configured_origins(), "https://a.example");  // a folder, not a file
}

}  // namespace
}  // namespace native_engine::settings
