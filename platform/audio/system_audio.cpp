/*
 * Turns libpulse's asynchronous requests into blocking calls that read and change the server's
 * devices. A request starts with the mainloop lock held; its callback fills a struct on the
 * caller's stack, then signals the loop to wake the waiting caller. Setters look a display name up
 * in a fresh listing, then address the server by the id found there. The channel shapes in
 * balance_of outlive a call and have a mutex of their own.
 */
#include "platform/audio/system_audio.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/audio/pulse_connection.h"
#include "platform/audio/transport_kind.h"

namespace native_engine::platform {

namespace {

using Connection = std::shared_ptr<PulseConnection>;

// A connection of this call's own; none when the server cannot be reached.
Connection connect() {
  auto connection = PulseConnection::connect(std::make_shared<PulseChangeState>());
  return connection ? std::move(*connection) : nullptr;
}

// The devices, and beside each its channel volumes, which a new volume is scaled from.
struct Listing {
  // Carried along so that collect, which receives only this struct as its user data, can signal
  // the waiting thread.
  pa_threaded_mainloop* loop = nullptr;
  std::vector<SystemDevice> devices;
  std::vector<pa_cvolume> volumes;
};

// The loudest channel decides: channels at 16384 and 32768, with normal at 65536, read as 0.5, and
// a boost to 98304 is cut from 1.5 to 1.
float level_of(const pa_cvolume& volume) {
  // The server allows boosts above its normal volume; the status window's scale ends at normal.
  return std::min(1.0f, static_cast<float>(pa_cvolume_max(&volume)) / static_cast<float>(PA_VOLUME_NORM));
}

// One body for sinks and sources, whose info structs share the field names read here. libpulse
// calls it once per device, then once more with eol set: positive at the end of the list, negative
// on an error. That last call carries no device and only wakes the waiter.
template <typename Info>
void collect(const Info* info, int eol, void* listing_pointer, bool output) {
  auto* listing = static_cast<Listing*>(listing_pointer);
  if (eol != 0 || info == nullptr) {
    pa_threaded_mainloop_signal(listing->loop, 0);
    return;
  }
  if (info->name == nullptr) return;  // nothing to name it by
  SystemDevice device;
  device.id = info->name;
  device.name = info->description != nullptr ? info->description : info->name;
  device.output = output;
  device.transport = transport_code(info->proplist);
  if (output) device.level = OutputLevel{level_of(info->volume), info->mute != 0};
  listing->devices.push_back(std::move(device));
  // Pushed for sources too, though only sinks use it, so that both vectors keep the same
  // positions.
  listing->volumes.push_back(info->volume);
}

// Sinks then sources; empty when either cannot be listed.
Listing list(PulseConnection& connection) {
  Listing listing{connection.loop(), {}, {}};
  // libpulse requires this lock around context calls made outside the loop's own thread. It is
  // held across both requests.
  MainloopLock lock(connection.loop());
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* data) { collect(info, eol, data, true); };
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    collect(info, eol, data, false);
  };
  if (!connection.wait_for(pa_context_get_sink_info_list(connection.context(), on_sink, &listing)) ||
      !connection.wait_for(pa_context_get_source_info_list(connection.context(), on_source, &listing))) {
    // A fresh value drops whatever was collected before the failure, so sinks never come back
    // without their sources.
    return Listing{connection.loop(), {}, {}};
  }
  return listing;
}

Listing list(const Connection& connection) { return connection ? list(*connection) : Listing{}; }

// Turns a server id into a display name. The direction must match as well as the id; an id that is
// not listed gives none.
std::optional<std::string> name_of(const std::vector<SystemDevice>& devices, const std::string& id, bool output) {
  for (const auto& device : devices) {
    if (device.id == id && device.output == output) return device.name;
  }
  return std::nullopt;
}

// Runs one change on the server; true when the server reports it done.
template <typename Start>
bool change(PulseConnection& connection, Start start) {
  // The callback writes here through a pointer into this stack frame, so the frame has to outlive
  // the wait below. Success starts false and becomes true only if the server reports it.
  struct Outcome {
    pa_threaded_mainloop* loop;
    bool success = false;
  } outcome{connection.loop()};
  auto on_done = [](pa_context*, int success, void* data) {
    auto* outcome = static_cast<Outcome*>(data);
    outcome->success = success != 0;
    pa_threaded_mainloop_signal(outcome->loop, 0);
  };
  MainloopLock lock(connection.loop());
  // The unary plus turns the captureless lambda into the plain function pointer that libpulse
  // takes.
  return connection.wait_for(start(connection.context(), +on_done, &outcome)) && outcome.success;
}

// The balance between an output's channels cannot be read back from silence (all channels at 0), so
// each output's last audible shape is kept while the app runs and a level is scaled from it.
pa_cvolume balance_of(const std::string& id, const pa_cvolume& current) {
  static std::mutex lock;
  static std::map<std::string, pa_cvolume, std::less<>> shapes;
  const std::scoped_lock hold(lock);
  // One audible channel is enough to refresh the kept shape, so a balance changed elsewhere
  // replaces the old one.
  if (pa_cvolume_max(&current) > PA_VOLUME_MUTED) {
    shapes.insert_or_assign(id, current);
    return current;
  }
  const auto kept = shapes.find(id);
  // A shape with another channel count no longer fits the output. Without a usable one the silent
  // volume is returned, and scaling that sets all channels equal.
  if (kept != shapes.end() && kept->second.channels == current.channels) return kept->second;
  return current;
}

// The connection with its devices, and the position of the named one of that direction.
struct Found {
  Connection connection;
  Listing listing;
  std::optional<std::size_t> index;
};

// A null connection gives an empty listing and so no index. Callers therefore check the index
// alone before they dereference the connection.
Found find(std::string_view name, bool output) {
  Found found{connect(), {}, std::nullopt};
  found.listing = list(found.connection);
  if (const SystemDevice* device = find_system_device(found.listing.devices, name, output)) {
    found.index = static_cast<std::size_t>(device - found.listing.devices.data());
  }
  return found;
}

}  // namespace

SystemAudioSnapshot system_audio_snapshot() {
  const Connection connection = connect();
  SystemAudioSnapshot snapshot{list(connection).devices, std::nullopt, std::nullopt};
  if (!connection) return snapshot;
  // The defaults arrive as server ids and are matched against the listing taken just before over
  // the same connection.
  if (auto defaults = connection->defaults()) {
    snapshot.default_output = name_of(snapshot.devices, defaults->first, true);
    snapshot.default_input = name_of(snapshot.devices, defaults->second, false);
  }
  return snapshot;
}

std::vector<SystemDevice> system_devices() { return list(connect()).devices; }

// The result points into the caller's vector: it is null when nothing matches, and dangles once
// that vector is changed or destroyed.
const SystemDevice* find_system_device(const std::vector<SystemDevice>& devices, std::string_view name,
                                       bool output) {
  const auto found = std::ranges::find_if(
      devices, [&](const SystemDevice& device) { return device.output == output && device.name == name; });
  return found != devices.end() ? &*found : nullptr;
}

std::optional<SystemDevice> system_device_named(std::string_view name, bool output) {
  const auto devices = system_devices();
  // Returned as a copy, because the listing it points into ends with this function.
  if (const SystemDevice* device = find_system_device(devices, name, output)) return *device;
  return std::nullopt;
}

std::optional<std::string> system_default_device(bool input) {
  auto snapshot = system_audio_snapshot();
  return input ? std::move(snapshot.default_input) : std::move(snapshot.default_output);
}

std::expected<void, std::string> set_system_default_device(bool input, std::string_view name) {
  // The flag flips here: this function's parameter asks for an input, find's for an output.
  const Found found = find(name, !input);
  if (!found.index) return std::unexpected("That device is gone");
  const std::string& id = found.listing.devices[*found.index].id;
  const bool taken = change(*found.connection, [&](pa_context* context, pa_context_success_cb_t done, void* data) {
    return input ? pa_context_set_default_source(context, id.c_str(), done, data)
                 : pa_context_set_default_sink(context, id.c_str(), done, data);
  });
  if (!taken) return std::unexpected(fmt::format("The system did not take {}", name));
  return {};
}

std::expected<void, std::string> set_system_volume(std::string_view name, float level) {
  const Found found = find(name, true);
  if (!found.index) return std::unexpected("That output is gone");
  const float clamped = level > 0.0f ? std::min(level, 1.0f) : 0.0f;  // NaN reads as silence
  // A level of 0.25 becomes 16384 when normal is 65536.
  const auto target = static_cast<pa_volume_t>(std::lround(clamped * static_cast<float>(PA_VOLUME_NORM)));
  const std::string& id = found.listing.devices[*found.index].id;
  pa_cvolume volume = found.listing.volumes[*found.index];
  // A boosted output shows as full: full again is no move of the slider.
  if (target == PA_VOLUME_NORM && pa_cvolume_max(&volume) > PA_VOLUME_NORM) return {};
  volume = balance_of(id, volume);
  // Scaling brings the loudest channel to the target and keeps the ratios: 32768 and 65536 with a
  // target of 32768 become 16384 and 32768. It must follow balance_of, since a silent volume has
  // no ratios left to keep.
  pa_cvolume_scale(&volume, target);
  const bool set = change(*found.connection, [&](pa_context* context, pa_context_success_cb_t done, void* data) {
    return pa_context_set_sink_volume_by_name(context, id.c_str(), &volume, done, data);
  });
  if (!set) return std::unexpected("This output's volume cannot be set");
  return {};
}

std::expected<void, std::string> set_system_muted(std::string_view name, bool muted) {
  const Found found = find(name, true);
  if (!found.index) return std::unexpected("That output is gone");
  const std::string& id = found.listing.devices[*found.index].id;
  // Mute is a switch separate from the channel volumes, so this leaves the level and the balance
  // as they were.
  const bool set = change(*found.connection, [&](pa_context* context, pa_context_success_cb_t done, void* data) {
    return pa_context_set_sink_mute_by_name(context, id.c_str(), muted ? 1 : 0, done, data);
  });
  if (!set) return std::unexpected("This output cannot be muted");
  return {};
}

}  // namespace native_engine::platform
