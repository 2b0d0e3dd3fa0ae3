/*
 * Covers four small base helpers: the broadcast channel, Base64, UTF-8 checking and repair, and
 * numeric casts and ordering. Each test feeds fixed inputs and compares exact results, chiefly at
 * the edges where a simple implementation goes wrong. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/broadcast.h"
#include "base/numeric.h"
#include "base/utf8.h"

namespace harmalux {
namespace {

// Each receiver has its own read position, so one taking "a" does not take it from another.
TEST(Broadcast, EveryReceiverSeesEachMessage) {
  Broadcast<std::string> channel(4);
  auto early = channel.subscribe();
  channel.send("a");
  auto late = channel.subscribe();
  channel.send("b");
  EXPECT_EQ(*early.try_recv(), "a");
  EXPECT_EQ(*early.try_recv(), "b");
  EXPECT_FALSE(early.try_recv());
  EXPECT_EQ(*late.try_recv(), "b");  // only what was sent after subscribing
  EXPECT_FALSE(late.try_recv());
}

TEST(Broadcast, AReceiverTooFarBehindLosesTheOldest) {
  Broadcast<int> channel(3);
  auto reader = channel.subscribe();
  // Five messages pass through a channel of three, so 0 and 1 are gone. The first receive skips to
  // 2 and lagged then reports the two that were lost.
  for (int i = 0; i < 5; ++i) channel.send(i);
  EXPECT_EQ(*reader.try_recv(), 2);
  EXPECT_EQ(reader.lagged(), 2u);
  EXPECT_EQ(*reader.try_recv(), 3);
  EXPECT_EQ(*reader.try_recv(), 4);
  EXPECT_FALSE(reader.try_recv());
}

TEST(Broadcast, WakesReceiversOnSend) {
  Broadcast<int> channel(2);
  auto reader = channel.subscribe();
  int woken = 0;
  // The count is read straight after the sends with no waiting, so the callback must have run by
  // the time send returns, once per message.
  reader.on_send([&] { ++woken; });
  channel.send(1);
  channel.send(2);
  EXPECT_EQ(woken, 2);
}

struct Base64Case {
  std::string decoded;
  std::string encoded;
};

// The lengths run through all three remainders, giving two, one and no padding signs. The bytes FF
// FE also bring in the slash of the standard alphabet.
TEST(Base64, RoundTripsTheStandardVectors) {
  const std::vector<Base64Case> cases{{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                      {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.decoded.begin(), c.decoded.end());
    EXPECT_EQ(base64::encode(bytes), c.encoded);
    auto back = base64::decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, bytes);
  }
}

// Besides wrong length and misplaced padding, this refuses the URL alphabet's dash, and spaces.
// "Zh==" and "Zm9=" have the right shape but carry non-zero bits that no byte uses: h is 33, or
// 100001, and its last four bits are left over. Accepting them would give one value several
// spellings.
TEST(Base64, RefusesMalformedText) {
  for (const std::string bad : {"Zg=", "Zg", "Z===", "Zm9v=", "Zg==Zg==", "Zm9-", "Zm 9",
                                "Zh==", "Zm9=", "=Zm9", "Zm=v"}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}

TEST(Utf8, ChecksAndReplacesEachIllFormedPart) {
  struct Case {
    std::string text;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\uFFFD";
  // The number of replacements follows how far a sequence could still have been valid. E0 cannot
  // be followed by 80, so E0 80 80 gives three, while the cut-off F0 9F 8E gives one. Decoding
  // resumes at the first byte that does not fit, so the euro sign after a broken E2 82 survives.
  const std::vector<Case> cases{
      {"plain", true, "plain"},
      {"\u00E9\u20AC\U0001F3B5\U0010FFFF", true, "\u00E9\u20AC\U0001F3B5\U0010FFFF"},
      {"\x80", false, r},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC0\x80", false, r + r},                      // overlong
      {"\xE0\x80\x80", false, r + r + r},             // overlong
      {"\xF0\x8F\xBF\xBF", false, r + r + r + r},     // overlong
      {"\xED\xA0\x80", false, r + r + r},             // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false, r + r + r + r},
      {"\xE2\x82", false, r},                          // cut off at the end
      {"\xF0\x9F\x8E" "a", false, r + "a"},           // cut off before a character
      {"\xE2\x82\xE2\x82\xAC", false, r + "\u20AC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.lossy;
    EXPECT_EQ(utf8::lossy(c.text), c.lossy);
  }
}

TEST(SaturatingCast, ClampsAndMapsNanToZero) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(saturating_cast<std::uint32_t>(-1.5), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(5e9), 4294967295u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(std::nan("")), 0u);
  EXPECT_EQ(saturating_cast<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::int32_t>(inf), std::numeric_limits<std::int32_t>::max());
  // As a float this literal rounds up to 2147483648, one past the largest int32, so it must be
  // clamped; converting it directly would be undefined behaviour.
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.0f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int16_t>(-2.9), -2);  // truncates toward zero inside the range
  // 255.9 is above 255 but still truncates into range, so it gives 255 either way.
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9f), 255);
  EXPECT_EQ(clamp_cast<std::uint16_t>(-4), 0);
  EXPECT_EQ(clamp_cast<std::uint16_t>(70000), 65535);
}

// A plain less-than is no valid sort order once NaN is present. The total order puts negative NaN
// before everything and positive NaN after infinity. The input has 0.0 before -0.0, so a stable
// sort that held them equal would leave them in the wrong order and fail.
TEST(TotalOrder, PutsSignedZerosAndNansInPlace) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values{1.0, -nan, 0.0, -0.0, nan, -1.0,
                             std::numeric_limits<double>::infinity()};
  std::stable_sort(values.begin(), values.end(), TotalOrderLess{});
  EXPECT_TRUE(std::isnan(values.front()) && std::signbit(values.front()));
  EXPECT_EQ(values[1], -1.0);
  EXPECT_TRUE(values[2] == 0.0 && std::signbit(values[2]));
  EXPECT_TRUE(values[3] == 0.0 && !std::signbit(values[3]));
  EXPECT_TRUE(std::isnan(values.back()) && !std::signbit(values.back()));
}

}  // namespace
}  // namespace harmalux
