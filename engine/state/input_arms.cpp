// The audio input shared between pages: it stays open while any page holds it or the status
// window tests it.

#include <utility>

#include "engine/state/shared.h"

namespace native_engine::state {

// The outer optional chooses between opening and closing, the inner one names the device. An
// engaged outer with an empty inner means "open the preferred device". The holder is recorded
// before opening, so that another page closing meanwhile sees it.
Outcome Shared::input_request(std::uint64_t id, std::optional<std::optional<std::string>> open) {
  {
    const std::scoped_lock lock(input->holders.mutex);
    if (open) input->holders.value.insert(id);
    else input->holders.value.erase(id);
  }
  if (open) return open_input(std::move(*open));
  return close_input();
}

void Shared::release_input(std::uint64_t id) {
  bool held = false;
  {
    const std::scoped_lock lock(input->holders.mutex);
    // A page that never held the input must not set off a close. The lock ends before
    // input_request, which takes it again.
    held = input->holders.value.contains(id);
  }
  if (held) (void)input_request(id, std::nullopt);
}

Outcome Shared::open_input(std::optional<std::string> device) {
  if (!device) {
    const std::scoped_lock lock(input->preferred.mutex);
    device = input->preferred.value;
  }
  std::optional<std::string> open_device;
  {
    const std::scoped_lock lock(input->info.mutex);
    if (input->info.value) open_device = input->info.value->device;
  }
  // An open input stays when it is the wanted one, or when neither the request nor the preference
  // names a device. With "A" open, asking for "B" goes to the host.
  if (open_device && (!device || *device == *open_device)) return {};
  return host({audio::HostRequest::OpenInput{std::move(device)}});
}

Outcome Shared::close_input() {
  if (input->testing.load()) return {};
  {
    const std::scoped_lock lock(input->holders.mutex);
    if (!input->holders.value.empty()) return {};
  }
  // The recording ends first, while its input is still open.
  stop_recording();
  return host({audio::HostRequest::CloseInput{}});
}

}  // namespace native_engine::state
