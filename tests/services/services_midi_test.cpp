// The private JACK dummy server that ./test.sh starts answers.
#include <gtest/gtest.h>

#include "command.h"

namespace harmalux::testing {
namespace {

TEST(TestServices, TheJackServerAnswers) {
  const auto result = run_command("jack_lsp");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("system:"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace harmalux::testing
