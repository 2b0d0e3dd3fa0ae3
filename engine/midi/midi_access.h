#pragma once
// Who wants MIDI input and what the hub could not open: shared by the hub, the page connections and
// the status window. Every field has its own lock, held only for one read or write.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/midi/wake_channel.h"

namespace native_engine::midi {

class MidiAccess {
 public:
  // Adds (on) or removes a page connection's claim; a change wakes the hub at once.
  void claim(std::uint64_t id, bool on);
  // Asks the hub for a pass now; does nothing before the hub runs.
  void rescan();
  bool wanted() const;
  std::optional<bool> shares(const std::string& name) const;
  void set_share(const std::string& name, bool flag);
  std::vector<std::string> busy() const;
  std::vector<std::string> waiting() const;
  void set_busy(std::vector<std::string> names);
  void set_waiting(std::vector<std::string> names);

  // Status lines: the open inputs' names as given, then the waiting and the busy ones.
  std::vector<std::string> describe(const std::vector<std::string>& names) const;

  // The hub's wake-up channel; replaces any installed before.
  void install_rescan(std::shared_ptr<WakeChannel> channel);

 private:
  template <typename T>
  struct Guarded {
    mutable std::mutex mutex;
    T value;
  };

  Guarded<std::set<std::uint64_t>> claims_;
  Guarded<std::map<std::string, bool>> shares_;
  Guarded<std::vector<std::string>> busy_;
  Guarded<std::vector<std::string>> waiting_;
  Guarded<std::shared_ptr<WakeChannel>> rescan_;
};

}  // namespace native_engine::midi
