/*
 * Keeps one table of open pages and another of their outgoing queues, in a Registry shared by
 * Connections and the handles it gives out. open() enters a page and returns its handle; through
 * that, heard() refreshes the entry and attach() stores the queue send() pushes to. Dropping or
 * overwriting the handle takes the page out of both tables. The tables have a mutex apiece, and no
 * method here holds both at once.
 */
#include "engine/connections/connections.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "engine/protocol/server_json.h"

namespace native_engine::connections {

// Handles share ownership, so it outlives the Connections object while a page is open. With two
// mutexes, a push in progress does not hold up heard() or list().
struct Connections::Registry {
  MessageText text;
  mutable std::mutex entries_mutex;
  std::map<std::uint64_t, Entry> entries;
  mutable std::mutex senders_mutex;
  std::map<std::uint64_t, std::unique_ptr<PageQueue>> senders;
  std::atomic<std::uint64_t> next_id{0};
};

namespace {

constexpr std::string_view APP_SCHEME = "harmalux://";

struct Pattern {
  std::string_view needle;
  std::string_view name;
};

// The first match wins, so order matters: Edge and Opera agents also contain Chrome/ and Safari/,
// and Chrome's contain Safari/.
constexpr std::array<Pattern, 6> BROWSERS{{{"Edg/", "Edge"},
                                           {"OPR/", "Opera"},
                                           {"Brave", "Brave"},
                                           {"Firefox/", "Firefox"},
                                           {"Chrome/", "Chrome"},
                                           {"Safari/", "Safari"}}};

constexpr std::array<Pattern, 7> PLATFORMS{{{"Windows", "Windows"},
                                            {"Mac OS X", "macOS"},
                                            {"Macintosh", "macOS"},
                                            {"Android", "Android"},
                                            {"iPhone", "iOS"},
                                            {"iPad", "iPadOS"},
                                            {"Linux", "Linux"}}};

template <std::size_t N>
std::string_view first_match(std::string_view text, const std::array<Pattern, N>& patterns) {
  for (const auto& pattern : patterns) {
    if (text.find(pattern.needle) != std::string_view::npos) return pattern.name;
  }
  return {};
}

std::uint64_t whole_seconds(harmalux::Instant since, harmalux::Instant now) {
  // list() reads the clock before it locks, so heard() may have stored a later instant; unchecked,
  // the negative difference would wrap to a huge unsigned count.
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

}  // namespace

std::string site_name(std::string_view origin) {
  if (origin.starts_with(APP_SCHEME)) {
    const std::string_view rest = origin.substr(APP_SCHEME.size());
    if (rest == "macos") return "Harmalux macOS";
    if (rest == "ios") return "Harmalux iOS";
    if (rest == "windows") return "Harmalux Windows";
    return fmt::format("Harmalux {}", rest);
  }
  std::string_view site = origin;
  if (const auto scheme = origin.find("://"); scheme != std::string_view::npos) {
    site = origin.substr(scheme + 3);
    if (const auto next = site.find("://"); next != std::string_view::npos) site = site.substr(0, next);
  }
  while (site.ends_with('/')) site.remove_suffix(1);
  if (site.starts_with("www.")) site.remove_prefix(4);
  return std::string(site);
}

std::string browser_name(std::string_view user_agent) {
  if (user_agent.starts_with("Harmalux-")) return "The app on this computer";
  std::string_view name = first_match(user_agent, BROWSERS);
  if (name.empty()) name = "A browser";
  const std::string_view platform = first_match(user_agent, PLATFORMS);
  if (platform.empty()) return std::string(name);
  return fmt::format("{} on {}", name, platform);
}

std::string to_json(const ConnectionInfo& info) {
  harmalux::json::Writer out;
  out.begin_object()
      .key("id").unsigned_integer(info.id)
      .key("site").string(info.site)
      .key("browser").string(info.browser)
      .key("connectedSeconds").unsigned_integer(info.connected_seconds)
      .key("idleSeconds").unsigned_integer(info.idle_seconds)
      .key("playsProject").boolean(info.plays_project)
      .key("jobs").unsigned_integer(info.jobs)
      .end_object();
  return out.take();
}

Connections::Connections(MessageText text) : registry_(std::make_shared<Registry>()) {
  // Calling an empty std::function would throw in send(), so the protocol's writer takes its
  // place.
  registry_->text = text ? std::move(text) : MessageText(protocol::json);
}

ConnectionHandle Connections::open(std::string_view origin, std::string_view user_agent) {
  const std::uint64_t id = registry_->next_id.fetch_add(1) + 1;
  const harmalux::Instant now = harmalux::MonoClock::now();
  // The page is listed from here on, but send() returns false for it until attach() stores a
  // queue.
  Entry entry{site_name(origin), browser_name(user_agent), now, now, 0, false};
  {
    const std::scoped_lock lock(registry_->entries_mutex);
    registry_->entries.insert_or_assign(id, std::move(entry));
  }
  return ConnectionHandle(registry_, id);
}

std::vector<ConnectionInfo> Connections::list() const {
  const harmalux::Instant now = harmalux::MonoClock::now();
  std::vector<ConnectionInfo> infos;
  {
    const std::scoped_lock lock(registry_->entries_mutex);
    for (const auto& [id, entry] : registry_->entries) {
      // Filled by position: plays_project comes before jobs here, the reverse of Entry.
      infos.push_back({id, entry.site, entry.browser, whole_seconds(entry.connected, now),
                       whole_seconds(entry.last_heard, now), entry.plays_project, entry.jobs});
    }
  }
  std::ranges::sort(infos, {}, &ConnectionInfo::id);
  return infos;
}

bool Connections::send(std::uint64_t id, const protocol::ServerMessage& message) const {
  // Written before the lock is taken, so a long message does not hold up other senders.
  std::string text = registry_->text(message);
  if (text.empty()) return false;
  const std::scoped_lock lock(registry_->senders_mutex);
  const auto found = registry_->senders.find(id);
  if (found == registry_->senders.end()) return false;
  // Pushed under the lock, as release() could otherwise destroy the queue in mid-push.
  return found->second->push(std::move(text));
}

ConnectionHandle::ConnectionHandle(std::shared_ptr<Connections::Registry> registry, std::uint64_t id)
    : registry_(std::move(registry)), id_(id) {}

// Leaves the source with a null registry_, so its release() does nothing. heard() and attach()
// need a handle that has not been moved from.
ConnectionHandle::ConnectionHandle(ConnectionHandle&& other) noexcept
    : registry_(std::move(other.registry_)), id_(other.id_) {}

ConnectionHandle& ConnectionHandle::operator=(ConnectionHandle&& other) noexcept {
  if (this != &other) {
    // Without this the old page would stay listed with no handle left to remove it.
    release();
    registry_ = std::move(other.registry_);
    id_ = other.id_;
  }
  return *this;
}

ConnectionHandle::~ConnectionHandle() { release(); }

void ConnectionHandle::heard(bool plays_project, bool job) {
  const std::scoped_lock lock(registry_->entries_mutex);
  const auto found = registry_->entries.find(id_);
  if (found == registry_->entries.end()) return;
  found->second.last_heard = harmalux::MonoClock::now();
  if (plays_project) found->second.plays_project = true;
  if (job) ++found->second.jobs;
}

// The queue must not be null, since send() calls push on what is stored without a check.
void ConnectionHandle::attach(std::unique_ptr<PageQueue> queue) {
  // Declared before the lock, so a replaced queue is destroyed after the mutex is released.
  std::unique_ptr<PageQueue> replaced;
  const std::scoped_lock lock(registry_->senders_mutex);
  auto& slot = registry_->senders[id_];
  replaced = std::exchange(slot, std::move(queue));
}

void ConnectionHandle::release() {
  if (!registry_) return;
  {
    const std::scoped_lock lock(registry_->entries_mutex);
    registry_->entries.erase(id_);
  }
  // Carries the queue out of the locked scope, so that it closes without the mutex held.
  std::unique_ptr<PageQueue> closed;
  {
    const std::scoped_lock lock(registry_->senders_mutex);
    if (const auto found = registry_->senders.find(id_); found != registry_->senders.end()) {
      closed = std::move(found->second);
      registry_->senders.erase(found);
    }
  }
  // Marks the handle as released, so a second call returns at the top.
  registry_.reset();
}

}  // namespace native_engine::connections
