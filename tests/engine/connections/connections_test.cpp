// The registry of open pages: ids, readable names, activity, and the queue to one page.

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/connections/connections.h"

namespace native_engine::connections {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row type serves both name tables: the text a page sends, and the exact name made from it.
struct NameCase {
  std::string given;
  std::string expected;
};

class SiteNames : public ::testing::TestWithParam<NameCase> {};
TEST_P(SiteNames, ComeFromTheOrigin) { EXPECT_EQ(site_name(GetParam().given), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Table, SiteNames,
                         ::testing::Values(NameCase{"https://www.studio.example:8443/", "studio.example:8443"},
                                           NameCase{"studio.example", "studio.example"},
                                           NameCase{"", ""},
                                           NameCase{"http://a.test://b", "a.test"},
                                           NameCase{"https://www.www.x.test", "www.x.test"},
                                           NameCase{"harmalux://macos", "Harmalux macOS"},
                                           NameCase{"harmalux://ios", "Harmalux iOS"},
                                           NameCase{"harmalux://windows", "Harmalux Windows"},
                                           NameCase{"harmalux://MacOS", "Harmalux MacOS"},
                                           NameCase{"harmalux://", "Harmalux "}));

// User agents carry the tokens of other browsers and systems, so the order of matching decides.
// The first row holds three browser tokens and the most specific wins; Android must be found
// before Linux, which the same text contains. An unknown browser still gets its system, and with
// no known system the "on" part is left out.
class BrowserNames : public ::testing::TestWithParam<NameCase> {};
TEST_P(BrowserNames, ComeFromTheUserAgent) { EXPECT_EQ(browser_name(GetParam().given), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(
    Table, BrowserNames,
    ::testing::Values(NameCase{"Mozilla/5.0 (Windows NT 10.0) Chrome/120 Safari/537 Edg/120", "Edge on Windows"},
                      NameCase{"Mozilla/5.0 (X11; Linux x86_64) Chrome/120 Safari/537", "Chrome on Linux"},
                      NameCase{"Mozilla/5.0 (Macintosh; Intel Mac OS X 14) Safari/605", "Safari on macOS"},
                      NameCase{"Mozilla/5.0 (iPhone; CPU iPhone OS 17 like Mac OS X) Safari/604", "Safari on macOS"},
                      NameCase{"Mozilla/5.0 (Linux; Android 14) Firefox/121", "Firefox on Android"},
                      NameCase{"Something Linux", "A browser on Linux"},
                      NameCase{"", "A browser"},
                      NameCase{"Harmalux-macOS/0.7.8 Chrome/1", "The app on this computer"}));

// Stands in for a page's real queue. It writes into variables of the test, because the test hands
// the queue itself over in attach() and can't look inside it afterwards. Both references must
// outlive the queue.
class Queue : public PageQueue {
 public:
  explicit Queue(std::vector<std::string>& texts, bool& closed) : texts_(texts), closed_(closed) {}
  // The flag is how the test learns that the queue was destroyed.
  ~Queue() override { closed_ = true; }
  bool push(std::string text) override {
    texts_.push_back(std::move(text));
    return true;
  }

 private:
  std::vector<std::string>& texts_;
  bool& closed_;
};

TEST(Connections, IdsCountFromOneAndAreNeverReused) {
  Connections registry;
  // Held in an optional so that this one page can be dropped halfway through, while the registry
  // and the second page live on.
  std::optional<ConnectionHandle> first(registry.open("https://a.test", ""));
  ConnectionHandle second = registry.open("https://b.test", "");
  EXPECT_EQ(first->id(), 1u);
  EXPECT_EQ(second.id(), 2u);
  first.reset();
  // Same origin as the dropped page, yet the id is 3: neither the origin nor the freed number 1 is
  // looked at.
  ConnectionHandle third = registry.open("https://a.test", "");
  EXPECT_EQ(third.id(), 3u);
  const auto listed = registry.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, 2u);
  EXPECT_EQ(listed[1].id, 3u);
  EXPECT_EQ(listed[1].site, "a.test");
}

TEST(Connections, ActivityFlagsAndJobsAreRecorded) {
  Connections registry;
  ConnectionHandle page = registry.open("https://a.test", "Firefox/1");
  // The first argument marks the page as playing the project, the second adds one job. Two of the
  // three calls pass true for the job, hence 2 below.
  page.heard(true, false);
  page.heard(false, true);
  page.heard(false, true);
  const auto listed = registry.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].plays_project) << "set once, never cleared";
  EXPECT_EQ(listed[0].jobs, 2u);
  // Whole seconds, so this stays 0 while the test takes less than one second.
  EXPECT_EQ(listed[0].connected_seconds, 0u);
  EXPECT_EQ(to_json(listed[0]),
            R"({"id":1,"site":"a.test","browser":"Firefox","connectedSeconds":0,"idleSeconds":0,)"
            R"("playsProject":true,"jobs":2})");
}

TEST(Connections, SendReachesOnlyAnAttachedPageAndDroppingClosesItsQueue) {
  Connections registry;
  std::vector<std::string> texts;
  bool closed = false;
  const protocol::ServerMessage taken{protocol::ServerMessage::ProjectTaken{}};
  std::optional<ConnectionHandle> page(registry.open("https://a.test", ""));
  EXPECT_FALSE(registry.send(page->id(), taken)) << "not attached yet";
  page->attach(std::make_unique<Queue>(texts, closed));
  EXPECT_TRUE(registry.send(page->id(), taken));
  EXPECT_THAT(texts, ElementsAre(R"({"type":"projectTaken"})"));
  EXPECT_FALSE(registry.send(99, taken));
  // Kept aside, because the handle can't be asked for its id once it is gone.
  const std::uint64_t id = page->id();
  page.reset();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(registry.send(id, taken));
  EXPECT_THAT(registry.list(), IsEmpty());
}

TEST(Connections, ConcurrentRegistrationsGetDistinctIds) {
  Connections registry;
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the references the threads hold stay valid. The handles
  // must also live until list() is called, since a dropped handle takes its page off the list.
  std::vector<std::vector<ConnectionHandle>> handles(4);
  for (auto& mine : handles) {
    threads.emplace_back([&registry, &mine] {
      for (int i = 0; i < 100; ++i) mine.push_back(registry.open("https://a.test", ""));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto listed = registry.list();
  ASSERT_EQ(listed.size(), 400u);
  // The list is in order of id, so 400 entries numbered 1 to 400 rule out both gaps and
  // duplicates.
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].id, i + 1);
}

}  // namespace
}  // namespace native_engine::connections
