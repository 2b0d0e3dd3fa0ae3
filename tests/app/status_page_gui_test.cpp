// The status page's behaviour in headless Chromium, with a stub bridge replaying scripted answers:
// every case runs in one browser (tests/app/page/status_page_browser.mjs).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../services/command.h"
#include "test_paths.h"

namespace harmalux::testing {
namespace {

TEST(StatusPageInChromium, EveryTextAndBranchLightAndDark) {
  const auto source = source_dir();
  const auto result = run_command(fmt::format("node '{}' '{}' '{}'", (source / "tests/app/page/status_page_browser.mjs").string(),
                                              source.string(), HARMALUX_PAGE_POLICY_HEADER));
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace harmalux::testing
