/*
 * Records delays into a window and compares its summary as JSON text, including values that JSON
 * cannot express.
 */
#include "engine/meter/note_latency.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace native_engine::meter {
namespace {

TEST(LatencyWindow, SummaryCoversTheLatestSixtyFour) {
  struct Case {
    std::string what;
    std::vector<float> samples;
    std::string json;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> seventy;
  for (int i = 1; i <= 70; ++i) seventy.push_back(static_cast<float>(i));
  // Seventy samples leave 7 to 70 in the window, whose mean is 38.5, while count still covers all
  // 70. NaN never becomes the maximum. Four times 1e38 overflows a float sum, so the average turns
  // null.
  const std::vector<Case> cases = {
      {"empty", {}, R"({"lastMs":0,"avgMs":0,"maxMs":0,"count":0})"},
      {"one", {0.1f}, R"({"lastMs":0.1,"avgMs":0.1,"maxMs":0.1,"count":1})"},
      {"wrapped", seventy, R"({"lastMs":70,"avgMs":38.5,"maxMs":70,"count":70})"},
      {"not a number", {3.0f, nan}, R"({"lastMs":null,"avgMs":null,"maxMs":3,"count":2})"},
      {"infinite", {1e38f, 1e38f, 1e38f, 1e38f}, R"({"lastMs":1e+38,"avgMs":null,"maxMs":1e+38,"count":4})"},
  };
  for (const auto& c : cases) {
    LatencyWindow window;
    for (float v : c.samples) window.record(v);
    EXPECT_EQ(to_json(window.snapshot()), c.json) << c.what;
  }
}

}  // namespace
}  // namespace native_engine::meter
