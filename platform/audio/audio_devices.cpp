/*
 * Merges a snapshot of the system's audio state with the engine's device lists and writes the
 * result as JSON. Device names link the two sides: connection kinds are gathered by name from the
 * system, then looked up for the engine's devices. read_audio_devices() takes the snapshot itself,
 * while audio_devices_of() works on the one it is given.
 */
#include "platform/audio/audio_devices.h"

#include <map>
#include <string_view>

#include "platform/audio/transport_kind.h"

namespace native_engine::platform {

namespace {

using harmalux::json::Writer;

std::vector<AudioDevices::Device> rows(const std::vector<std::string>& names,
                                       const std::map<std::string, std::string_view, std::less<>>& kinds) {
  std::vector<AudioDevices::Device> found;
  found.reserve(names.size());
  for (const auto& name : names) {
    const auto kind = kinds.find(name);
    // A name without a known kind still gets its row, so the rows match the engine's names in
    // number and order.
    found.push_back({name, kind != kinds.end() ? std::string(kind->second) : std::string()});
  }
  return found;
}

void write_rows(Writer& writer, const std::vector<AudioDevices::Device>& devices) {
  writer.begin_array();
  for (const auto& device : devices) {
    writer.begin_object().key("name").string(device.name).key("kind").string(device.kind).end_object();
  }
  writer.end_array();
}

}  // namespace

AudioDevices audio_devices_of(const SystemAudioSnapshot& system, const EngineDevices& engine) {
  std::map<std::string, std::string_view, std::less<>> kinds;
  for (const auto& device : system.devices) {
    // A listing without a transport is skipped, so it does not erase the kind an earlier one of
    // the same name gave.
    if (device.transport) kinds.insert_or_assign(device.name, transport_kind(*device.transport));
  }
  AudioDevices devices;
  if (const SystemDevice* output = find_system_device(system.devices, engine.output_name, true)) {
    // A device found without a level leaves volume and mute at none.
    if (output->level) {
      devices.volume = output->level->volume;
      devices.muted = output->level->muted;
    }
  }
  devices.outputs = rows(engine.output_names, kinds);
  devices.inputs = rows(engine.input_names, kinds);
  devices.follows_default = engine.follows_default;
  devices.input = system.default_input;
  // This may be another device than the one the volume belongs to: with system default A and an
  // engine playing through B, output is A while volume and mute are B's.
  devices.output = system.default_output.value_or(engine.output_name);
  return devices;
}

AudioDevices read_audio_devices(const EngineDevices& engine) {
  return audio_devices_of(system_audio_snapshot(), engine);
}

void write_json(Writer& writer, const AudioDevices& devices) {
  writer.begin_object();
  writer.key("outputs");
  write_rows(writer, devices.outputs);
  writer.key("inputs");
  write_rows(writer, devices.inputs);
  writer.key("output").string(devices.output);
  writer.key("followsDefault").boolean(devices.follows_default);
  writer.key("input").optional(devices.input, [](Writer& w, const std::string& name) { w.string(name); });
  writer.key("volume").optional(devices.volume, [](Writer& w, float volume) { w.f32(volume); });
  writer.key("muted").optional(devices.muted, [](Writer& w, bool muted) { w.boolean(muted); });
  writer.key("systemWide").boolean(devices.system_wide);
  writer.end_object();
}

std::string to_json(const AudioDevices& devices) {
  Writer writer;
  write_json(writer, devices);
  return writer.take();
}

}  // namespace native_engine::platform
