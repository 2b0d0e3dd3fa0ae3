// The server's own texts: the refused origin's body, header values, and log excerpts that never
// carry a signed address.

#include <gtest/gtest.h>

#include "engine/server/texts.h"

namespace native_engine::server {
namespace {

TEST(ServerTexts, LogExcerptsCutAddressesAtTheirQuery) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"type":"runJob","job":{"uploadUrl":"https://bucket.s3/x.wav?X-Amz-Signature=abc&b=2","id":1}})",
       R"({"type":"runJob","job":{"uploadUrl":"https://bucket.s3/x.wav","id":1}})"},
      {R"({"u":"https:\/\/b\/k?sig=1"})", R"({"u":"https:\/\/b\/k"})"},
      {R"({"u":"https://b/k\u003fsig=1"})", R"({"u":"https://b/k"})"},
      {"no address ? here", "no address ? here"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(log_excerpt(text), logged) << text;
  // 160 characters, a multi-byte one counted once.
  const std::string long_text = std::string(159, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(log_excerpt(long_text), std::string(159, 'a') + "\xC3\xA9");
}

TEST(ServerTexts, RefusalBodiesAndHeaderValues) {
  EXPECT_EQ(refusal_body("https://a\"b\\c\td"), R"(Origin "https://a\"b\\c\td" may not control the engine)");
  EXPECT_EQ(refusal_body(""), R"(Origin "" may not control the engine)");
  EXPECT_EQ(visible_ascii("Mozilla/5.0\t(X11)"), "Mozilla/5.0\t(X11)");
  EXPECT_EQ(visible_ascii("caf\xC3\xA9"), "");
  EXPECT_EQ(visible_ascii("a\nb"), "");
}

}  // namespace
}  // namespace native_engine::server
