// The private PulseAudio that ./test.sh starts: a tone played into a null sink comes back from its
// monitor at the level it was played.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

#include "command.h"
#include "test_paths.h"

namespace harmalux::testing {
namespace {

TEST(TestServices, AToneComesBackFromTheSinkMonitor) {
  const auto dir = scratch_dir("tone");
  const auto tone = dir / "tone.raw";
  const auto heard = dir / "heard.raw";
  // 2 s of 440 Hz at half scale, 16-bit little-endian mono at 48 kHz.
  {
    std::ofstream out(tone, std::ios::binary);
    for (int i = 0; i < 96000; ++i) {
      const auto s = static_cast<std::int16_t>(std::lround(16383.0 * std::sin(2 * M_PI * 440 * i / 48000.0)));
      out.write(reinterpret_cast<const char*>(&s), sizeof s);
    }
  }
  const std::string format = "--format=s16le --rate=48000 --channels=1";
  const auto recorder = "timeout 4 parec -d test_out_a.monitor " + format + " --raw --latency-msec=20 > " +
                        heard.string() + " & sleep 0.5; pacat -d test_out_a " + format +
                        " --raw --latency-msec=20 < " + tone.string() + "; wait";
  const auto result = run_command(recorder);
  std::ifstream in(heard, std::ios::binary);
  std::vector<std::int16_t> samples;
  std::int16_t s;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
  ASSERT_GT(samples.size(), 48000u) << result.output;
  int peak = 0;
  for (auto v : samples) peak = std::max(peak, std::abs(static_cast<int>(v)));
  const double peak_db = 20 * std::log10(peak / 16383.0);
  EXPECT_NEAR(peak_db, 0.0, 1.0);
}

}  // namespace
}  // namespace harmalux::testing
