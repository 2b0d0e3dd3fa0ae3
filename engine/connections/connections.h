#pragma once
// The registry of open page connections: who is connected, from which site and browser, how long,
// and the queue through which one page alone can be reached.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "engine/protocol/server_message.h"

namespace native_engine::connections {

struct Entry {
  std::string site;
  std::string browser;
  harmalux::Instant connected;
  harmalux::Instant last_heard;
  std::uint32_t jobs = 0;
  bool plays_project = false;  // set once the page sent "setProject", never cleared
};

struct ConnectionInfo {
  std::uint64_t id = 0;
  std::string site;
  std::string browser;
  std::uint64_t connected_seconds = 0;
  std::uint64_t idle_seconds = 0;
  bool plays_project = false;
  std::uint32_t jobs = 0;

  bool operator==(const ConnectionInfo&) const = default;
};

// {"id":…,"site":…,"browser":…,"connectedSeconds":…,"idleSeconds":…,"playsProject":…,"jobs":…}
std::string to_json(const ConnectionInfo& info);

// The sending end of one page's own queue of JSON texts; destroying it closes the queue.
class PageQueue {
 public:
  virtual ~PageQueue() = default;
  // False when the queue is closed.
  virtual bool push(std::string text) = 0;
};

// Turns a message into its JSON text; an empty text means it could not be written.
using MessageText = std::function<std::string(const protocol::ServerMessage&)>;

class ConnectionHandle;

// A shared handle to one registry; copies share it.
class Connections {
 public:
  explicit Connections(MessageText text = {});

  ConnectionHandle open(std::string_view origin, std::string_view user_agent);
  // Ascending by id.
  std::vector<ConnectionInfo> list() const;
  // Queues the message for that page alone; false when it is gone, not attached or closed, or when
  // the message has no text.
  bool send(std::uint64_t id, const protocol::ServerMessage& message) const;

  struct Registry;

 private:
  std::shared_ptr<Registry> registry_;
};

// A page's place in the registry, owned by its connection task; dropping it removes the page and
// closes its queue.
class ConnectionHandle {
 public:
  ConnectionHandle(std::shared_ptr<Connections::Registry> registry, std::uint64_t id);
  ConnectionHandle(ConnectionHandle&& other) noexcept;
  ConnectionHandle& operator=(ConnectionHandle&& other) noexcept;
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
  ~ConnectionHandle();

  std::uint64_t id() const { return id_; }
  void heard(bool plays_project, bool job);
  void attach(std::unique_ptr<PageQueue> queue);

 private:
  void release();

  std::shared_ptr<Connections::Registry> registry_;
  std::uint64_t id_ = 0;
};

// The readable names the registry gives a page.
std::string site_name(std::string_view origin);
std::string browser_name(std::string_view user_agent);

}  // namespace native_engine::connections
