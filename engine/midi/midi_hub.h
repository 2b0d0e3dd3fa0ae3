#pragma once
// The MIDI hub: opens every MIDI input the system lists, closes those that vanish, hands each open
// input's queues to the audio side and the pages, and keeps the engine's lists of inputs current.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/midi/hub_ports.h"
#include "engine/midi/input_callback.h"
#include "engine/midi/midi_access.h"
#include "engine/midi/midi_input_queue.h"
#include "engine/midi/monitor_queue.h"

namespace native_engine::midi {

// What the hub reaches outside this folder. The two audio-queue calls take the audio state's lock
// themselves; raise_revision makes the server send "hello" again.
struct HubLinks {
  std::function<void(MidiInputQueue)> add_audio_queue;
  std::function<void(const std::string&)> remove_audio_queues;
  std::shared_ptr<MonitorQueues> monitors;
  std::shared_ptr<InputNames> names;
  std::shared_ptr<MidiAccess> access;
  std::function<void()> raise_revision;
};

class MidiHub {
 public:
  MidiHub(std::unique_ptr<MidiPorts> ports, HubLinks links);
  ~MidiHub();

  // One look at the system's sources: close the vanished, open the new, publish what changed.
  void pass();

 private:
  struct OpenInput {
    InputConnection connection;
    std::unique_ptr<InputRings> rings;
  };

  void close(std::string name);  // a copy: the map key it may come from goes away
  // Returns false when the input stays closed and belongs in the busy list.
  bool open(std::size_t index, const std::string& name);
  std::vector<std::string> open_names() const;

  std::unique_ptr<MidiPorts> ports_;
  HubLinks links_;
  std::map<std::string, OpenInput> open_;
  std::set<std::string> reported_;
};

// Starts the thread "midi-hub" on the system's MIDI layer, or on make_ports when given. Installs
// the wake-up channel in links.access first. Without a MIDI system the thread writes
// "[midi] no MIDI on this system: {}" and ends. A thread that cannot start ends the process
// ("the MIDI hub thread starts: {}" on standard error).
void spawn_hub(HubLinks links,
               std::function<std::expected<std::unique_ptr<MidiPorts>, std::string>()> make_ports = system_ports);

}  // namespace native_engine::midi
