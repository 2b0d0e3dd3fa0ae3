// The private PulseAudio the tests run against offers the two null sinks they rely on.

#include <gtest/gtest.h>

#include "run_program.h"

namespace {

TEST(TestServices, PulseAudioHasBothNullSinks) {
  const auto sinks = harmalux::testing::run_program({"pactl", "list", "sinks"});
  ASSERT_TRUE(sinks) << "pactl cannot reach the test PulseAudio; source the services' env first";
  for (const char* expected : {"Name: test_out_a", "Description: Test_Output_A", "Name: test_out_b",
                               "Description: Test_Output_B"}) {
    EXPECT_NE(sinks->find(expected), std::string::npos) << expected;
  }
}

}  // namespace
