/*
 * Checks how ONNX Runtime is found, loaded and driven: which versions pass, what a loading failure
 * says, and what a model returns. The loader tests give paths of fake libraries to load_library,
 * and the option test passes its own callback. The network tests share a fixture that initialises
 * the runtime once, before the first of them; each then opens a generated model, runs tensors
 * through it and compares values or error texts. Failures arrive as std::expected errors, so a
 * check reads a text and catches no exception.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "base/paths.h"
#include "worker/runtime.h"
#include "worker_fixtures.h"

namespace harmalux_ml::runtime {
namespace {

using harmalux_ml::testing::fake_library;
using harmalux_ml::testing::models_dir;

// The second number decides: "0.17" passes although its first number is 0, while "1.16.3" does
// not. A second part that is absent, empty, signed or not a number is refused, as "1", "1..2",
// "1.-17" and "1.x.0" show.
TEST(RuntimeVersion, OnlyReleasesFrom117On) {
  struct Case {
    const char* version;
    bool accepted;
  };
  const std::vector<Case> cases = {{"1.17.0", true}, {"1.22.1", true}, {"1.29.0", true}, {"0.17", true},
                                   {"1.16.3", false}, {"1", false},     {"1.x.0", false}, {"1..2", false},
                                   {"", false},       {"1.-17", false}};
  for (const auto& c : cases) {
    auto checked = check_version("/opt/ort.so", c.version);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.version;
    if (!checked) {
      // The refused version is quoted exactly as given, even when it is empty or malformed.
      EXPECT_EQ(checked.error(), fmt::format("ONNX Runtime does not load: `/opt/ort.so` is version {}, and version "
                                             "1.17 or later is needed",
                                             c.version));
    }
  }
}

TEST(RuntimeLoader, FailureTexts) {
  const auto dir = harmalux::testing::scratch_dir("runtime-loader");
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before anything tries to load it.
  std::ofstream(dir / "text.so") << "not a library";
  const std::string old_library = fake_library("fake_onnxruntime_old").string();
  const std::string entryless = fake_library("fake_onnxruntime_entryless").string();
  const std::string text_file = (dir / "text.so").string();
  const std::string missing = (dir / "missing.so").string();
  struct Case {
    std::string path;
    std::string prefix;
  };
  // Each prefix stops where the system loader's own wording begins. For the text file and the
  // missing file that wording starts with the path again, hence the path twice.
  const std::vector<Case> cases = {
      {old_library, "ONNX Runtime does not load: `" + old_library +
                        "` is version 1.16.3, and version 1.17 or later is needed"},
      {entryless, "ONNX Runtime does not load: " + entryless + " does not export `OrtGetApiBase`"},
      {text_file, "ONNX Runtime does not load: failed to load from `" + text_file + "`: " + text_file},
      {missing, "ONNX Runtime does not load: failed to load from `" + missing + "`: " + missing},
  };
  for (const auto& c : cases) {
    auto loaded = load_library(c.path);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_TRUE(loaded.error().starts_with(c.prefix)) << loaded.error();
  }
}

// The same file name leads to two libraries that fail differently: the one beside the program
// lacks the entry point, the one in the working folder is too old. The error text therefore tells
// which of the two was opened.
TEST(RuntimeLoader, ARelativePathIsLookedForBesideTheProgramFirst) {
  const auto beside = harmalux::paths::own_program().parent_path() / "relative-runtime-test.so";
  const auto dir = harmalux::testing::scratch_dir("runtime-relative");
  // create_symlink throws when the name exists, so a link left by an interrupted run has to go
  // first.
  std::filesystem::remove(beside);
  std::filesystem::create_symlink(fake_library("fake_onnxruntime_entryless"), beside);
  std::filesystem::copy_file(fake_library("fake_onnxruntime_old"), dir / "relative-runtime-test.so");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto from_beside = load_library("relative-runtime-test.so");
  // Removes the link, not the library it points to. The second load can then find the name in the
  // working folder alone.
  std::filesystem::remove(beside);
  auto from_working_folder = load_library("relative-runtime-test.so");
  // The working folder belongs to the whole process. It is restored before the assertions because
  // a failing ASSERT returns at once and would leave later tests in the scratch folder.
  std::filesystem::current_path(before);

  ASSERT_FALSE(from_beside);
  // The error names the link's own path, not the library behind it.
  EXPECT_EQ(from_beside.error(), "ONNX Runtime does not load: " + beside.string() + " does not export `OrtGetApiBase`");
  ASSERT_FALSE(from_working_folder);
  EXPECT_NE(from_working_folder.error().find("1.16.3"), std::string::npos) << from_working_folder.error();
}

TEST(RuntimeOptions, OptimisationLevelFallsBackToTheHighestAccepted) {
  struct Case {
    int highest_accepted;
    std::expected<int, std::string> level;
  };
  // A level above highest_accepted is refused, so 99 gives 3 at the first try and 2 gives 2 after
  // one refusal. With -1 nothing from 3 down to 0 is accepted, and the error reported is that of
  // the first try, level 3, not of the last. Level -1 itself would be accepted here, so this case
  // also shows that the search does not go below 0.
  const std::vector<Case> cases = {{99, 3}, {3, 3}, {2, 2}, {0, 0}, {-1, std::unexpected("level 3 is not valid")}};
  for (const auto& c : cases) {
    std::vector<int> tried;
    auto level = set_optimization_level([&](int value) -> std::expected<void, std::string> {
      tried.push_back(value);
      if (value > c.highest_accepted) return std::unexpected(fmt::format("level {} is not valid", value));
      return {};
    });
    EXPECT_EQ(level, c.level) << c.highest_accepted;
    EXPECT_EQ(tried.front(), 3);
  }
}

// The runtime is set up per suite, not per test, because init keeps what it loaded for the rest of
// the process.
class OnnxNetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = init(harmalux::testing::onnxruntime_library().string());
    ASSERT_TRUE(loaded) << loaded.error();
    // A second init finds the runtime loaded, whatever it is given.
    ASSERT_TRUE(init("/nonexistent/libonnxruntime.so"));
  }

  // The shape is batch, rows, frames, then real and imaginary part. The number of values must
  // equal the product of the shape, here 3,284,100.
  static models::Tensor mel_input(float value) {
    return {"stft", {1, 2050, 801, 2}, std::vector<float>(2050 * 801 * 2, value)};
  }
};

TEST_F(OnnxNetworkTest, RunsAModelOnNamedTensors) {
  // Both values of the last argument must lead to the same mask.
  for (const bool core_ml : {false, true}) {
    auto network = OnnxNetwork::open((models_dir("gain") / "mel_roformer.onnx").string(), core_ml ? 0 : 2, core_ml);
    ASSERT_TRUE(network) << network.error();
    const std::vector<models::Tensor> inputs = {mel_input(3.0f)};
    auto outputs = network->run(inputs);
    ASSERT_TRUE(outputs) << outputs.error();
    ASSERT_EQ(outputs->size(), 1u);
    const auto& mask = (*outputs)[0];
    ASSERT_EQ(mask.size(), 2050u * 801 * 2);
    // Row 2k is the left channel (real 0.5), row 2k + 1 the right (real 0.25); imaginary parts 0.
    for (const std::size_t row : {0u, 1u, 2048u, 2049u}) {
      // Frame 400 lies in the middle of the 801, and the factor 2 steps over real and imaginary
      // pairs: row 1 gives 1602 + 800 = 2402. The rows tested are the first and the last left and
      // right pair. The input is 3.0 throughout, so an output that merely repeated it would fail.
      const std::size_t at = row * 801 * 2 + 400 * 2;
      EXPECT_EQ(mask[at], row % 2 == 0 ? 0.5f : 0.25f) << row;
      EXPECT_EQ(mask[at + 1], 0.0f) << row;
    }
  }
}

TEST_F(OnnxNetworkTest, GivesEveryOutputInOrder) {
  auto network = OnnxNetwork::open((models_dir("gain") / "htdemucs.onnx").string(), 1, false);
  ASSERT_TRUE(network) << network.error();
  std::vector<models::Tensor> inputs = {{"spec", {1, 4, 2048, 336}, std::vector<float>(4 * 2048 * 336, 1.0f)},
                                        {"mix", {1, 2, 343980}, std::vector<float>(2 * 343980, 1.0f)}};
  auto outputs = network->run(inputs);
  ASSERT_TRUE(outputs) << outputs.error();
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].size(), 4u * 4 * 2048 * 336);
  // Fatal on a mismatch, because the last check below reads index 2,063,887.
  ASSERT_EQ((*outputs)[1].size(), 4u * 2 * 343980);
  EXPECT_EQ((*outputs)[0][5], 0.0f);
  EXPECT_EQ((*outputs)[1][0], 0.125f);                    // stem 0, left
  EXPECT_EQ((*outputs)[1][343980], -0.0625f);             // stem 0, right
  EXPECT_EQ((*outputs)[1][3 * 2 * 343980 + 7], 0.5f);     // stem 3, left
}

TEST_F(OnnxNetworkTest, FailureTexts) {
  const std::string missing = (models_dir("gain") / "absent.onnx").string();
  auto absent = OnnxNetwork::open(missing, 1, false);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("the model does not load (" + missing + "): ")) << absent.error();

  auto network = OnnxNetwork::open((models_dir("gain") / "mel_roformer.onnx").string(), 1, false);
  ASSERT_TRUE(network) << network.error();
  struct Case {
    // Too few values for the shape is reported under the input's name. A wrong tensor name, or 800
    // frames where the model takes 801, is reported as a failure of the model.
    models::Tensor input;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{"stft", {1, 2050, 801, 2}, std::vector<float>(100, 1.0f)}, "input stft: "},
      {{"waveform", {1, 2050, 801, 2}, std::vector<float>(2050 * 801 * 2, 1.0f)}, "the model failed: "},
      {{"stft", {1, 2050, 800, 2}, std::vector<float>(2050 * 800 * 2, 1.0f)}, "the model failed: "},
  };
  for (const auto& c : cases) {
    // A span over the one tensor avoids copying millions of floats; the case outlives the call.
    auto outputs = network->run(std::span(&c.input, 1));
    ASSERT_FALSE(outputs);
    EXPECT_TRUE(outputs.error().starts_with(c.prefix)) << outputs.error();
    // Something must follow the prefix, so that the cause is not lost.
    EXPECT_GT(outputs.error().size(), c.prefix.size());
  }
  // Still usable after failed runs.
  const std::vector<models::Tensor> good = {mel_input(1.0f)};
  EXPECT_TRUE(network->run(good));

  // This model opens without an error; its output is refused only after a run.
  auto integer = OnnxNetwork::open((models_dir("broken") / "mel_roformer.onnx").string(), 1, false);
  ASSERT_TRUE(integer) << integer.error();
  auto outputs = integer->run(good);
  ASSERT_FALSE(outputs);
  EXPECT_TRUE(outputs.error().starts_with("the model gave no numbers: ")) << outputs.error();
}

}  // namespace
}  // namespace harmalux_ml::runtime
