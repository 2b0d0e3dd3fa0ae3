/*
 * Carries out the window's device requests on the running engine and on the system's sound
 * settings. The setters and the input test refuse with one fixed text when there is no engine, and
 * otherwise pass on the first error they meet. Reading the device table needs no engine: the
 * output name is then just empty. Where a request touches both sides, the system's default is set
 * first, so a refusal there leaves the engine as it was.
 */
#include "app/device_commands.h"

#include "app/app_state.h"
#include "engine/audio/engine_info.h"
#include "engine/input/input_stream.h"
#include "engine/state/shared.h"
#include "platform/audio/device_names.h"
#include "platform/audio/system_audio.h"

namespace harmalux_app {
namespace {

namespace platform = native_engine::platform;

Done not_running() { return std::unexpected(std::string(engine_not_running)); }

Done from(const native_engine::state::Outcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

// The device the engine plays through, by name; empty without an engine.
std::string engine_output_name(const AppState& state) {
  if (!state.engine) return {};
  return state.engine->output_info().device;
}

}  // namespace

platform::AudioDevices audio_devices_of(const AppState& state) {
  const platform::EngineDevices engine{engine_output_name(state), platform::output_device_names(),
                                       native_engine::input::input_device_names(),
                                       native_engine::audio::FOLLOWS_DEFAULT_OUTPUT.load()};
  return platform::read_audio_devices(engine);
}

Done set_input_device(AppState& state, const std::string& device) {
  if (!state.engine) return not_running();
  if (device.empty()) {
    state.engine->set_preferred_input(std::nullopt);
    return {};
  }
  // The first argument picks the side: true for the input here, false for the output in
  // set_output_device.
  if (auto set = platform::set_system_default_device(true, device); !set) return set;
  state.engine->follow_default_input(device);
  return {};
}

Done set_output_device(AppState& state, const std::string& device) {
  if (!state.engine) return not_running();
  if (!device.empty()) {
    if (auto set = platform::set_system_default_device(false, device); !set) return set;
  }
  // No device is named here even when one was chosen: it is the system's default by now, and the
  // engine opens that.
  return from(state.engine->choose_output(std::nullopt));
}

Done set_output_volume(AppState& state, float level) {
  if (!state.engine) return not_running();
  return platform::set_system_volume(engine_output_name(state), level);
}

Done set_output_muted(AppState& state, bool muted) {
  if (!state.engine) return not_running();
  return platform::set_system_muted(engine_output_name(state), muted);
}

Done test_input(AppState& state, bool on) {
  if (!state.engine) return not_running();
  return from(state.engine->test_input(on));
}

}  // namespace harmalux_app
