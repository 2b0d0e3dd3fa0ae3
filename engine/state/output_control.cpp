// Choosing and reopening the output device and its buffer size, and the preferred input.

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "engine/settings/preferences.h"
#include "engine/state/shared.h"

namespace native_engine::state {

namespace {

// Floor for a buffer size taken over from the engine info: a reported 0 becomes 32, while 256
// stays 256.
constexpr std::uint32_t MIN_REOPEN_FRAMES = 32;

bool input_open(const input::InputHub& hub) {
  const std::scoped_lock lock(hub.info.mutex);
  return hub.info.value.has_value();
}

}  // namespace

// Fills what the caller left out from the current engine info, so two nullopts ask for the same
// device and size again. An empty device name stays nullopt. Frames given by the caller are passed
// on without the floor.
Outcome Shared::restart(std::optional<std::string> device, std::optional<std::uint32_t> frames) {
  const audio::EngineInfo info = engine_info->read();
  if (!device && !info.device.empty()) device = info.device;
  const std::uint32_t size = frames.value_or(std::max(info.frames, MIN_REOPEN_FRAMES));
  return host({audio::HostRequest::Output{std::move(device), size}});
}

// A nullopt device goes to the host as it is, not replaced by the current one as in restart.
Outcome Shared::choose_output(std::optional<std::string> device) {
  const std::uint32_t size = std::max(engine_info->read().frames, MIN_REOPEN_FRAMES);
  return host({audio::HostRequest::Output{std::move(device), size}});
}

Outcome Shared::reopen_output() {
  harmalux::log::status("audio", "asked to restart — opening the output again");
  return restart(std::nullopt, std::nullopt);
}

void Shared::set_preferred_input(std::optional<std::string> device) {
  {
    const std::scoped_lock lock(input->preferred.mutex);
    input->preferred.value = device;
  }
  settings::write_preference(settings::preferred_input_file(), device.value_or(""));
  // With no input open the choice is just stored; test_input reads it when it next opens one.
  if (input_open(*input)) (void)host({audio::HostRequest::OpenInput{std::move(device)}});
  bump_revision();
}

// The preference is cleared, so the given name serves this opening alone and is not saved.
void Shared::follow_default_input(std::string device) {
  set_preferred_input(std::nullopt);
  if (input_open(*input)) (void)host({audio::HostRequest::OpenInput{std::move(device)}});
}

}  // namespace native_engine::state
