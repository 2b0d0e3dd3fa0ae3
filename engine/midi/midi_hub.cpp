/*
 * Keeps the open inputs in step with the system's sources from one thread, which repeats pass and
 * then sleeps until a wake-up or for a second at most. A pass closes what vanished, opens what is
 * new and allowed, and publishes the lists only if they differ. The map of open inputs has no lock
 * because the hub lives on that thread; what others read goes out under separate locks.
 */
#include "engine/midi/midi_hub.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"
#include "engine/midi/virtual_keyboard.h"

namespace native_engine::midi {

MidiHub::MidiHub(std::unique_ptr<MidiPorts> ports, HubLinks links)
    : ports_(std::move(ports)), links_(std::move(links)) {}

MidiHub::~MidiHub() {
  while (!open_.empty()) close(open_.begin()->first);
}

std::vector<std::string> MidiHub::open_names() const {
  std::vector<std::string> names;
  for (const auto& [name, input] : open_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

void MidiHub::close(std::string name) {
  // The name must be open, as the result is used unchecked.
  auto found = open_.find(name);
  // The connection goes first, so no callback can still be writing into the rings.
  found->second.connection.reset();
  open_.erase(found);
  links_.remove_audio_queues(name);
  {
    std::scoped_lock hold(links_.monitors->mutex);
    std::erase_if(links_.monitors->queues, [&](const MonitorQueue& queue) { return queue.name == name; });
  }
  harmalux::log::status("midi", "{} disconnected", name);
}

bool MidiHub::open(std::size_t index, const std::string& name) {
  auto audio = harmalux::make_spsc_ring<MidiEvent>(MidiInputQueue::CAPACITY);
  auto monitor = harmalux::make_spsc_ring<MonitorEvent>(MonitorQueue::CAPACITY);
  // The rings sit on the heap because the callback holds their address, which must not change when
  // the owner moves into open_.
  auto rings = std::make_unique<InputRings>(
      InputRings{std::move(audio.producer), std::move(monitor.producer), &links_.monitors->arrivals});
  auto opened = ports_->open(index, name, on_message, rings.get());
  if (!opened) {
    // Nothing enters open_, so the next pass tries this input again.
    if (!opened.error()) return true;  // no client this time: neither logged nor busy
    // One line per name until it opens; success clears the mark, so a later failure is logged
    // again.
    if (reported_.insert(name).second)
      harmalux::log::failure("midi", "could not open {} (another app may hold it): {}", name, *opened.error());
    return false;
  }
  // The callback may already be running here; its events wait in the rings until the consumer ends
  // are handed over.
  links_.add_audio_queue(MidiInputQueue{name, std::move(audio.consumer)});
  {
    std::scoped_lock hold(links_.monitors->mutex);
    links_.monitors->queues.push_back(MonitorQueue{name, std::move(monitor.consumer)});
  }
  open_.emplace(name, OpenInput{std::move(*opened), std::move(rings)});
  reported_.erase(name);
  harmalux::log::status("midi", "{} connected", name);
  return true;
}

void MidiHub::pass() {
  struct Listed {
    std::size_t index;
    std::string name;
  };
  std::vector<Listed> listed;
  auto names = ports_->source_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The system's index is kept beside the name, since skipped sources make a position in listed
    // differ from it.
    if (names[i] && !is_own_port(*names[i])) listed.push_back({i, *names[i]});
  }
  const auto before = open_names();
  const bool wanted = links_.access->wanted();

  // Names are collected first because close erases from the map this loop walks.
  std::vector<std::string> gone;
  for (const auto& [name, input] : open_) {
    if (std::none_of(listed.begin(), listed.end(), [&](const Listed& l) { return l.name == name; }))
      gone.push_back(name);
  }
  for (const auto& name : gone) close(name);

  std::vector<std::string> busy, waiting;
  for (const auto& [index, name] : listed) {
    auto flag = links_.access->shares(name);
    // Looked up afresh for each source, so a second one with the name of an input just opened is
    // skipped.
    const bool is_open = open_.contains(name);
    // An input seen for the first time is opened even without a claim. Only a false flag with no
    // claim sends an input to the waiting list.
    if (!flag && !is_open) {
      links_.access->set_share(name, true);
      flag = true;
    }
    const bool to_open = wanted || flag.value_or(false);
    // An open input stays open even if its flag is now false and no claim remains.
    if (is_open) continue;
    if (!to_open) {
      waiting.push_back(name);
      continue;
    }
    if (!open(index, name)) busy.push_back(name);
  }

  const auto after = open_names();
  // Without this return the revision would rise on every pass, about once a second.
  if (busy == links_.access->busy() && waiting == links_.access->waiting() && after == before) return;
  {
    std::scoped_lock hold(links_.names->mutex);
    links_.names->names = after;
  }
  links_.access->set_busy(std::move(busy));
  links_.access->set_waiting(std::move(waiting));
  links_.raise_revision();
}

void spawn_hub(HubLinks links, std::function<std::expected<std::unique_ptr<MidiPorts>, std::string>()> make_ports) {
  auto wake = std::make_shared<WakeChannel>();
  links.access->install_rescan(wake);
  try {
    std::thread([links = std::move(links), make_ports = std::move(make_ports), wake]() mutable {
      harmalux::set_thread_name("midi-hub");
      auto ports = make_ports();
      if (!ports) {
        harmalux::log::failure("midi", "no MIDI on this system: {}", ports.error());
        return;
      }
      MidiHub hub(std::move(*ports), std::move(links));
      for (;;) {
        hub.pass();
        // One pass uses up one message, so three requests sent during a pass lead to three more
        // passes without a pause.
        wake->receive_for(std::chrono::seconds(1));
      }
    }).detach();
  } catch (const std::system_error& error) {
    // An engine without its MIDI hub would never see an input: it does not start half-made.
    std::fputs(fmt::format("the MIDI hub thread starts: {}\n", error.what()).c_str(), stderr);
    std::abort();
  }
}

}  // namespace native_engine::midi
