#pragma once
// The MIDI layer's own JACK clients. libjack keeps one table of wake-ups per process, indexed by the
// server's client numbers, and each client of the process drops the entry of a client that ended
// (in any program) when its own notification thread hears of it, however late. The server hands a
// freed number to the next client at once, so a new client whose thread started before every
// other client of the process had heard of that end would lose its wake-up under that thread. Here
// a new client starts only once every other client of the layer has heard of it, and so of every
// end before it.

#include <jack/jack.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace native_engine::platform {

// libjack is not safe for clients opened and closed on several threads at once (the hub's thread,
// the keyboard's caller, a page's task): every client of this layer is made and dropped under
// this one lock.
std::timed_mutex& client_lock();

// Waits until no client of this layer is being opened or closed and keeps any from starting, for a
// process about to end. exit() does it by itself.
void hold_clients_for_exit();

// For a client with no ports.
inline bool no_ports(jack_client_t*) { return true; }

class JackClient {
 public:
  // Opens and activates a client: prepare registers its ports first, and process (may be null) then
  // runs on its JACK thread each cycle. Null when no server answers or prepare fails.
  static std::unique_ptr<JackClient> open(const std::string& name, const std::function<bool(jack_client_t*)>& prepare,
                                          JackProcessCallback process, void* arg);

  ~JackClient();
  JackClient(const JackClient&) = delete;
  JackClient& operator=(const JackClient&) = delete;

  jack_client_t* handle() const { return handle_; }

 private:
  struct Roster;

  explicit JackClient(jack_client_t* handle) : handle_(handle) {}
  static void listen(bool on);
  static void await_heard_by_all(const std::string& name);
  static void heard(const char* name, int registered, void* self);
  static void lost(void* self);
  void close_locked();

  jack_client_t* handle_;
  // Guarded by the roster's mutex: the clients it heard start while one of the layer opens.
  std::vector<std::string> heard_;
  bool lost_ = false;
};

}  // namespace native_engine::platform
