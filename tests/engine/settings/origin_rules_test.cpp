#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/settings/origin_rules.h"

namespace native_engine::settings {
namespace {

const std::vector<std::string> site{"https://*.harmalux.app"};
const std::vector<std::string> mixed{"https://*.harmalux.app", "http://localhost:5173",
                                     "https://studio.example.org"};
const std::vector<std::string> none{};

struct OriginCase {
  const std::vector<std::string>* list;
  std::string origin;
  bool allowed;
};

TEST(OriginAllowed, VerdictsAgainstAllowedLists) {
  const std::vector<OriginCase> cases{
      // The wildcard admits the domain itself and any depth of subdomains, over https only.
      {&site, "https://harmalux.app", true},
      {&site, "https://www.harmalux.app", true},
      {&site, "https://a.b.harmalux.app", true},
      {&site, "https://x-1.harmalux.app", true},
      {&site, "https://a_b.harmalux.app", true},
      {&site, "https://a..harmalux.app", true},
      {&site, "https://.harmalux.app", false},
      {&site, "https://evilharmalux.app", false},
      {&site, "http://www.harmalux.app", false},
      {&site, "http://harmalux.app", false},
      {&site, "https://www.harmalux.app:8443", false},
      {&site, "https://harmalux.app:443", false},
      {&site, "https://www.harmalux.app.", false},
      {&site, "https://harmalux.app.evil.example", false},
      {&site, "https://WWW.HARMALUX.APP", false},
      {&site, "HTTPS://www.harmalux.app", false},
      {&site, "https://www.harmalux.app/", false},
      {&site, "https://*.harmalux.app", true},  // no browser sends it, and it names no other host
      {&site, "", false},
      // Whatever sits before the domain must be a host name, not a path, user or fragment.
      {&site, "https://user@www.harmalux.app", false},
      {&site, "https://user:pass@harmalux.app", false},
      {&site, "https://evil.example/.harmalux.app", false},
      {&site, "https://evil.example#.harmalux.app", false},
      {&site, "https://evil.example?.harmalux.app", false},
      {&site, "https://evil.example:1.harmalux.app", false},
      {&site, "https://evil example.harmalux.app", false},
      {&site, "https://evil.example\\.harmalux.app", false},
      {&site, "https://evil.example\t.harmalux.app", false},
      // Exact entries admit exactly one origin.
      {&mixed, "http://localhost:5173", true},
      {&mixed, "http://localhost:5174", false},
      {&mixed, "http://localhost", false},
      {&mixed, "https://localhost:5173", false},
      {&mixed, "https://studio.example.org", true},
      {&mixed, "https://studio.example.org/", false},
      {&mixed, "https://x.studio.example.org", false},
      {&mixed, "https://docs.harmalux.app", true},
      // Local names are not special to the origin check.
      {&site, "http://localhost", false},
      {&site, "http://localhost.evil", false},
      {&site, "http://127.0.0.1:8080", false},
      {&site, "http://[::1]", false},
      // The app's own scheme passes whatever the list.
      {&none, "harmalux://localhost", true},
      {&none, "harmalux://studio-2", true},
      {&site, "harmalux://Desktop", true},
      {&none, "harmalux://", false},
      {&none, "harmalux://a b", false},
      {&none, "harmalux://a.b", false},
      {&none, "harmalux://a/b", false},
      {&none, "harmalux://a:1", false},
      {&none, "harmalux://\xc3\xa9", false},
      {&none, "HARMALUX://localhost", false},
      {&none, "https://www.harmalux.app", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_allowed(*c.list, c.origin), c.allowed) << c.origin;
  }
}

TEST(OriginAllowed, ShortOrListedEntriesMatchExactly) {
  // Too short to be a wildcard, so "https://*" stands for itself.
  EXPECT_TRUE(origin_allowed({"https://*"}, "https://*"));
  EXPECT_FALSE(origin_allowed({"https://*"}, "https://a"));
  // An app origin with a space passes only when listed as it stands.
  EXPECT_TRUE(origin_allowed({"harmalux://a b"}, "harmalux://a b"));
  // Later entries are still tried after a wildcard that does not match.
  EXPECT_TRUE(origin_allowed({"https://*.one.test", "https://*.two.test"}, "https://a.two.test"));
}

struct HostCase {
  std::string text;
  bool local;
};

TEST(LocalHost, RecognisesDevelopmentHosts) {
  const std::vector<HostCase> cases{
      {"localhost", true},       {"localhost:3000", true},  {"localhost:", true},
      {"127.0.0.1", true},       {"127.0.0.1:8080", true},  {"app.localhost", true},
      {".localhost", false},     {"a.test", true},          {"test", false},
      {".test", false},          {"my-mac.local", true},    {".local", false},
      {"LOCALHOST", false},      {"localhost.evil", false}, {"[::1]", false},
      {"[::1]:80", false},       {"localhost:80a", false},  {"evil.example", false},
      {"127.0.0.2", false},      {"a.TEST", false},         {"evil.example\\.test", false},
      {"a b.test", false},       {"", false},               {"my_box.local", true},
      {"dev_site.test", true},   {"a_b.localhost:80", true}, {"evil.example/.test", false},
      {"u@a.test", false},       {"a#.test", false},        {"a?.test", false},
      {"a\t.test", false},       {"evil.example:80.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(c.text), c.local) << c.text;
}

TEST(LocalDevUrl, NeedsWebSchemeLocalHostAndNoUserInformation) {
  const std::vector<HostCase> cases{
      {"http://localhost:5173/render?x=1", true},
      {"https://studio.local?x=1", true},
      {"https://studio.local#top", true},
      {"https://my_box.local/x", true},
      {"http://evil.example\\.test/", false},
      {"http://127.0.0.1", true},
      {"http://user@localhost", false},
      {"http://localhost@evil.example", false},
      {"ftp://localhost/", false},
      {"ws://localhost:47800", false},
      {"HTTP://localhost", false},
      {"localhost:5173", false},
      {"http:///path", false},
      {"https://evil.example/x.test", false},
      {"https://localhost.evil/", false},
      {"http://[::1]:8080/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_dev_url(c.text), c.local) << c.text;
}

TEST(LocalOriginEntry, AcceptsOnlyLocalWebOrigins) {
  const std::vector<HostCase> cases{
      {"https://*.studio.local", true},
      {"https://*.*.dev.test", true},
      {"https://*.my_box.local", true},
      {"http://dev_site.test:8080", true},
      {"http://evil.example\\.test", false},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:3000", true},
      {"https://www.harmalux.app", false},
      {"https://*.example.com", false},
      {"http://localhost:3000/path", false},
      {"http://localhost?x", false},
      {"http://user@localhost", false},
      {"harmalux://localhost", false},
      {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_origin_entry(c.text), c.local) << c.text;
}

}  // namespace
}  // namespace native_engine::settings
