/*
 * Holds the claims, sharing flags and input lists that the hub and its callers exchange, handing
 * out copies so that no caller keeps a lock. Claims and flags flow towards the hub, and the busy
 * and waiting lists flow back from its pass. A changed claim also sends a wake-up.
 */
#include "engine/midi/midi_access.h"

#include <fmt/format.h>

namespace native_engine::midi {

void MidiAccess::claim(std::uint64_t id, bool on) {
  bool changed;
  {
    std::scoped_lock hold(claims_.mutex);
    // Both calls report whether the set really changed, so a repeated claim or a second removal
    // does not wake the hub.
    changed = on ? claims_.value.insert(id).second : claims_.value.erase(id) > 0;
  }
  if (changed) rescan();
}

void MidiAccess::rescan() {
  std::shared_ptr<WakeChannel> channel;
  {
    std::scoped_lock hold(rescan_.mutex);
    // The copy keeps the channel alive if another is installed meanwhile, and lets send run
    // outside this lock.
    channel = rescan_.value;
  }
  if (channel) channel->send();
}

bool MidiAccess::wanted() const {
  std::scoped_lock hold(claims_.mutex);
  return !claims_.value.empty();
}

std::optional<bool> MidiAccess::shares(const std::string& name) const {
  std::scoped_lock hold(shares_.mutex);
  auto found = shares_.value.find(name);
  // No entry differs from false: the hub takes it as an input not yet decided on and sets it to
  // true.
  if (found == shares_.value.end()) return std::nullopt;
  return found->second;
}

void MidiAccess::set_share(const std::string& name, bool flag) {
  std::scoped_lock hold(shares_.mutex);
  shares_.value[name] = flag;
}

std::vector<std::string> MidiAccess::busy() const {
  std::scoped_lock hold(busy_.mutex);
  return busy_.value;
}

std::vector<std::string> MidiAccess::waiting() const {
  std::scoped_lock hold(waiting_.mutex);
  return waiting_.value;
}

void MidiAccess::set_busy(std::vector<std::string> names) {
  std::scoped_lock hold(busy_.mutex);
  busy_.value = std::move(names);
}

void MidiAccess::set_waiting(std::vector<std::string> names) {
  std::scoped_lock hold(waiting_.mutex);
  waiting_.value = std::move(names);
}

std::vector<std::string> MidiAccess::describe(const std::vector<std::string>& names) const {
  std::vector<std::string> lines = names;
  for (const auto& name : waiting()) lines.push_back(fmt::format("{} (free for other apps)", name));
  for (const auto& name : busy()) lines.push_back(fmt::format("{} (in use by another app)", name));
  return lines;
}

void MidiAccess::install_rescan(std::shared_ptr<WakeChannel> channel) {
  std::scoped_lock hold(rescan_.mutex);
  rescan_.value = std::move(channel);
}

}  // namespace native_engine::midi
