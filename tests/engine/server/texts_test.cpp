// The server's own texts: the refused origin's body, header values, and log lines that never carry
// a signed address or a line a page forged.

#include <gtest/gtest.h>

#include "engine/server/texts.h"

namespace native_engine::server {
namespace {

// Whatever a page sent reaches the log without an address's query and without a line break of its
// own, wherever it stands in the line and however JSON spelled it.
TEST(ServerTexts, LogLinesCutAddressesAtTheirQueryAndWriteOutControls) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"type":"runJob","job":{"uploadUrl":"https://bucket.s3/x.wav?X-Amz-Signature=abc&b=2","id":1}})",
       R"({"type":"runJob","job":{"uploadUrl":"https://bucket.s3/x.wav","id":1}})"},
      {R"({"u":"https:\/\/b\/k?sig=1"})", R"({"u":"https:\/\/b\/k"})"},
      {R"({"u":"https://b/k\u003fsig=1"})", R"({"u":"https://b/k"})"},
      {R"({"u":"https:\u002f\u002Fb/k\u003Fsig=1"})", R"({"u":"https:\u002f\u002Fb/k"})"},
      {R"({"u":"//b/k?sig=1"})", R"({"u":"//b/k"})"},
      {"invalid type: string \"https://s/u?sig=2\", expected u32", "invalid type: string \"https://s/u\", expected u32"},
      {"unknown variant `x\n[server] forged`", "unknown variant `x\\n[server] forged`"},
      {"a\rb\x1b[2Jc\x7f", "a\\rb\\x1b[2Jc\\x7f"},
      {"no address ? here", "no address ? here"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(clean_for_log(text), logged) << text;
}

// The answer (which may quote the whole offending value) and the frame's first 160 characters, a
// multi-byte one counted once, are cleaned as one line.
TEST(ServerTexts, RefusalLogLines) {
  const std::string answer = R"(Not understood: invalid type: integer `1`, expected a string)";
  const std::string long_text = std::string(159, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(refusal_log_line(answer, long_text), answer + " · " + std::string(159, 'a') + "\xC3\xA9");
  EXPECT_EQ(refusal_log_line("Not understood: invalid type: string \"https://s/u?sig=2\"", "{\"u\":\n\"https://s/u?sig=2\"}"),
            "Not understood: invalid type: string \"https://s/u\" · {\"u\":\\n\"https://s/u\"}");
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
