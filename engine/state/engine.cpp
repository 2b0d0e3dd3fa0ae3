/*
 * Starts the engine from the bottom up. Four rings are split between the audio state and its
 * users, then the audio host and the MIDI hub start on that state, and then the shared state is
 * built from the remaining ends and handles. The plugin scan and the cached SoundFont follow on
 * detached threads, which need the finished shared state. A single revision counter runs through
 * the parts, and raising it tells readers that something changed. The ring ends and the problem
 * receiver that the shared state does not take go back to the caller.
 */
#include "engine/state/engine.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "engine/audio/audio_host.h"
#include "platform/audio/pulse_host.h"
#include "engine/input/input_stream.h"
#include "engine/settings/preferences.h"
#include "engine/midi/midi_hub.h"

namespace native_engine::state {

namespace {

// A thread the engine cannot do without; failing to start one ends the process.
template <typename Work>
void detach(Work work) {
  try {
    // A detached thread is never joined, so the work must own what it uses: callers capture shared
    // pointers by value, not references to locals.
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& error) {
    std::fputs(fmt::format("the engine's threads start: {}\n", error.what()).c_str(), stderr);
    std::abort();
  }
}

}  // namespace

Engine Engine::start(const settings::EngineConfig& config) { return start(config, platform::default_host()); }

Engine Engine::start(const settings::EngineConfig& config, std::shared_ptr<platform::AudioHost> host) {
  // Commands and updates lead into the audio state, telemetry and retired players lead out. A ring
  // takes one producer and one consumer, so the ends are moved; where several threads write, they
  // share one end under a lock, as the shared state does with the updates.
  auto commands = harmalux::make_spsc_ring<synth::Command>(audio::COMMAND_SLOTS);
  auto telemetry = harmalux::make_spsc_ring<audio::Telemetry>(audio::TELEMETRY_SLOTS);
  auto updates = harmalux::make_spsc_ring<project::ProjectUpdate>(audio::UPDATE_SLOTS);
  auto retired = harmalux::make_spsc_ring<project::Retired>(audio::RETIRED_SLOTS);

  auto audio_state = std::make_shared<audio::LockedAudioState>(std::move(commands.consumer), std::move(telemetry.producer),
                                                               std::move(updates.consumer), std::move(retired.producer));

  auto engine_info = std::make_shared<audio::LockedEngineInfo>();
  auto revision = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [problems_sender, problems_receiver] = audio::make_channel<std::string>();
  auto hub = std::make_shared<input::InputHub>();
  // No lock is needed yet, because the hub is known to no other thread until spawn_host below. The
  // devices are also listed here because the host is moved away there.
  hub->preferred.value = settings::load_preferred_input();
  hub->devices.value = input::input_device_names(*host);

  std::shared_ptr<input::HeardClock> heard;
  std::shared_ptr<meter::OutputMeter> output_meter;
  std::shared_ptr<audio::SoundSource> sound;
  {
    // These handles are copied out once, so that the shared state can hold them itself and need
    // not lock the audio state to reach them.
    const std::scoped_lock lock(audio_state->mutex);
    heard = audio_state->state.heard;
    output_meter = audio_state->state.output_meter;
    sound = audio_state->state.source;
  }

  auto host_requests = audio::spawn_host(
      audio::HostLinks{audio_state, engine_info, hub, revision, std::move(problems_sender)}, std::move(host));
  (void)host_requests.send({audio::HostRequest::Output{std::nullopt, config.frames}});

  auto midi_inputs = std::make_shared<midi::InputNames>();
  auto monitors = std::make_shared<midi::MonitorQueues>();
  auto midi_access = std::make_shared<midi::MidiAccess>();
  // The callbacks own the audio state through their captures, so they stay valid for as long as
  // the hub keeps them. They lock it for each change, since it is in use by the audio side by now.
  midi::spawn_hub(midi::HubLinks{
      .add_audio_queue =
          [audio_state](midi::MidiInputQueue queue) {
            const std::scoped_lock lock(audio_state->mutex);
            audio_state->state.midi_inputs.push_back(std::move(queue));
          },
      .remove_audio_queues =
          [audio_state](const std::string& name) {
            const std::scoped_lock lock(audio_state->mutex);
            // Matches by name, so all queues of that name go together, and a name without a queue
            // changes nothing.
            std::erase_if(audio_state->state.midi_inputs, [&](const midi::MidiInputQueue& queue) { return queue.name == name; });
          },
      .monitors = monitors,
      .names = midi_inputs,
      .access = midi_access,
      .raise_revision = [revision] { revision->fetch_add(1); },
  });
  midi::VirtualKeyboard keyboard = midi::VirtualKeyboard::start();

  // The producers can only be moved in. The other handles are the very objects that the host and
  // the hub hold, so what those threads write shows up in the shared state without any copying.
  auto shared = std::make_shared<Shared>(SharedParts{
      .audio = audio_state,
      .commands = std::move(commands.producer),
      .host_requests = std::move(host_requests),
      .engine_info = engine_info,
      .midi_inputs = midi_inputs,
      .midi_access = midi_access,
      .monitors = monitors,
      .revision = revision,
      .origins = config.origins,
      .updates = std::move(updates.producer),
      .input = hub,
      .heard = heard,
      .sound = sound,
      .keyboard = std::move(keyboard),
      .meter = output_meter,
  });

  // Scanned in the background, so a slow plugin folder does not delay the start. Pages see the
  // list as it was until the scan ends.
  detach([shared] {
    std::vector<plugins::PluginInfo> found = plugins::scan();
    harmalux::log::status("plugins", "{} found", found.size());
    {
      const std::scoped_lock lock(shared->plugins.mutex);
      shared->plugins.value = std::move(found);
    }
    // Raised after the list is stored, so a reader that notices the new revision finds the new
    // list.
    shared->revision->fetch_add(1);
  });
  // The installer reaches the shared state weakly: the state owns it.
  const std::weak_ptr<Shared> weak = shared;
  shared->soundfonts = std::make_shared<sf::Installer>(sf::InstallLinks{
      .install_font =
          [audio_state](synth::SharedSoundFont font) {
            const std::scoped_lock lock(audio_state->mutex);
            audio_state->state.install_font(std::move(font));
            // The callback keeps the audio state alive, so there is always one to install into and
            // the "not running" failure does not arise here.
            return true;
          },
      .set_status =
          [weak](sf::SoundFontStatus status) {
            // Once the shared state is gone the lock yields nothing and the status is dropped, as
            // is a rebuild below.
            if (auto alive = weak.lock()) alive->set_sound_font(protocol::sound_font_info(status));
          },
      .rebuild_project =
          [weak] {
            if (auto alive = weak.lock()) alive->rebuild_project();
          },
  });
  // Started after the installer is in place. The thread holds the installer itself and not the
  // shared state, so loading a bank does not keep that state alive.
  detach([installer = shared->soundfonts] { installer->load_cached(); });

  return Engine{std::move(problems_receiver), std::move(shared), std::move(telemetry.consumer),
                std::move(retired.consumer), config.port};
}

}  // namespace native_engine::state
