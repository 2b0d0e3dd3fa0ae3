#include "platform/midi/jack_client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <vector>

namespace native_engine::platform {

std::timed_mutex& client_lock() {
  static std::timed_mutex lock;
  return lock;
}

// libjack keeps a store shared by every JACK program of the user; a process that ends while one of
// its threads is inside a client's open or close leaves that store locked, and every later JACK
// client of the user, in any program, waits forever. The process ends holding the client lock, so
// between such calls; the wait is bounded for an open or close that never returns (a server that
// hangs), well past what a loaded machine takes.
void hold_clients_for_exit() { (void)client_lock().try_lock_for(std::chrono::seconds(10)); }

namespace {
// In place before main, so before any thread can be inside libjack, however early the process ends:
// a handler added once exit() has run its handlers would never run.
[[maybe_unused]] const int exit_hold = std::atexit(hold_clients_for_exit);
}  // namespace

// The active clients of the layer (changed under the client lock only), and the name of the one
// being opened, which the others' notification threads report hearing of.
struct JackClient::Roster {
  std::vector<JackClient*> live;
  std::mutex mutex;
  std::condition_variable changed;
  bool listening = false;  // while a client opens

  // Never destroyed: notification threads may still report while the process ends.
  static Roster& get() {
    static auto* roster = new Roster;
    return *roster;
  }
};

std::unique_ptr<JackClient> JackClient::open(const std::string& name,
                                             const std::function<bool(jack_client_t*)>& prepare,
                                             JackProcessCallback process, void* arg) {
  std::scoped_lock hold(client_lock());
  listen(true);
  jack_client_t* handle = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
  if (handle == nullptr) {
    listen(false);
    return nullptr;
  }
  std::unique_ptr<JackClient> client(new JackClient(handle));
  // The server may rename the client, and tells the others before the open returns.
  await_heard_by_all(jack_get_client_name(handle));
  // Hearing of other clients' ends needs an active client; one without a process callback never
  // joins the server's cycle.
  const bool ready = prepare(handle) && jack_set_client_registration_callback(handle, &heard, client.get()) == 0 &&
                     (process == nullptr || jack_set_process_callback(handle, process, arg) == 0);
  if (ready) jack_on_shutdown(handle, &lost, client.get());
  if (!ready || jack_activate(handle) != 0) {
    client->close_locked();
    client->handle_ = nullptr;
    return nullptr;
  }
  Roster::get().live.push_back(client.get());
  return client;
}

JackClient::~JackClient() {
  if (handle_ == nullptr) return;
  std::scoped_lock hold(client_lock());
  std::erase(Roster::get().live, this);
  close_locked();
}

// Each notification thread handles what the server tells it in order: once a client heard of the
// new one, it has handled every earlier end, and its own entry for the new one stands again.
// Bounded for a server that stops answering, below the wait of a process that ends.
void JackClient::await_heard_by_all(const std::string& name) {
  auto& roster = Roster::get();
  {
    std::unique_lock hold(roster.mutex);
    roster.changed.wait_for(hold, std::chrono::seconds(2), [&] {
      return std::all_of(roster.live.begin(), roster.live.end(), [&](const JackClient* other) {
        return other->lost_ || std::find(other->heard_.begin(), other->heard_.end(), name) != other->heard_.end();
      });
    });
  }
  listen(false);
}

void JackClient::listen(bool on) {
  auto& roster = Roster::get();
  std::scoped_lock hold(roster.mutex);
  roster.listening = on;
  for (auto* other : roster.live) other->heard_.clear();
}

void JackClient::heard(const char* name, int registered, void* self) {
  if (registered == 0) return;
  auto& roster = Roster::get();
  {
    std::scoped_lock hold(roster.mutex);
    if (!roster.listening) return;
    static_cast<JackClient*>(self)->heard_.emplace_back(name);
  }
  roster.changed.notify_all();
}

void JackClient::lost(void* self) {
  auto& roster = Roster::get();
  {
    std::scoped_lock hold(roster.mutex);
    static_cast<JackClient*>(self)->lost_ = true;
  }
  roster.changed.notify_all();
}

void JackClient::close_locked() { jack_client_close(handle_); }

}  // namespace native_engine::platform
