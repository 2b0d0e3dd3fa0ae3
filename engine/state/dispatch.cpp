// The request dispatcher: one arm per kind of page request.

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "engine/midi/midi_text.h"
#include "engine/project/project_changes.h"
#include "engine/settings/preferences.h"
#include "engine/state/shared.h"
#include "engine/synth/presets.h"

namespace native_engine::state {

namespace {

using Message = protocol::ClientMessage;

// True in an Answer means that a rebuild of the project has to follow; false means that the
// request is complete.
constexpr Answer NOTHING{false};

// Success carries no value here, so it becomes NOTHING: requests answered this way never ask for a
// rebuild.
Answer answer(Outcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return NOTHING;
}

// Echoes a page's note to the virtual keyboard port, logging it when MIDI logging is on.
void echo(midi::VirtualKeyboard& keyboard, std::array<std::uint8_t, 3> bytes) {
  if (midi::log_enabled()) harmalux::log::status("browser", "{}", midi::describe(bytes));
  keyboard.send(bytes);
}

// Joins the arms into one overload set, from which std::visit picks by message type. There is no
// catch-all arm, so a message kind without an arm does not compile. All arms must return the same
// type.
template <class... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};

}  // namespace

// Names the requests whose handling may wait, for a plugin or for a recording to stop. An arm of
// handle that comes to wait in this way belongs in this list too.
bool blocks(const protocol::ClientMessage& message) {
  return std::holds_alternative<Message::ScanPlugins>(message.kind) ||
         std::holds_alternative<Message::PluginParams>(message.kind) ||
         std::holds_alternative<Message::SetPluginParam>(message.kind) ||
         std::holds_alternative<Message::PluginState>(message.kind) ||
         std::holds_alternative<Message::OpenPluginWindow>(message.kind) ||
         // Restores plugin states, and may stop a recording.
         std::holds_alternative<Message::SetMix>(message.kind) ||
         std::holds_alternative<Message::CloseInput>(message.kind) ||
         std::holds_alternative<Message::RecordStart>(message.kind) ||
         std::holds_alternative<Message::RecordStop>(message.kind);
}

// The message is taken by value and visited in place, so an arm can move names and whole projects
// out of it instead of copying them.
Answer Shared::handle(protocol::ClientMessage message) {
  return std::visit(
      Overloaded{
          [&](Message::SetBuffer& m) -> Answer {
            // The clamped size is both stored and used, so the preference never holds a size
            // outside the allowed range. It is written before the restart and stays even when the
            // restart fails.
            const std::uint32_t frames = settings::clamp_buffer_frames(m.frames);
            settings::write_preference(settings::preferred_frames_file(), std::to_string(frames));
            return answer(restart(std::nullopt, frames));
          },
          [&](Message::SetExclusiveOutput& m) -> Answer {
            // The flag is not an argument of restart, which gets neither a device nor a size here,
            // so it is written first.
            settings::write_preference(settings::exclusive_output_file(), m.on ? "1" : "0");
            return answer(restart(std::nullopt, std::nullopt));
          },
          [&](Message::SetOutputDevice& m) -> Answer { return answer(restart(std::move(m.name), std::nullopt)); },
          [&](Message::SetPreset& m) -> Answer {
            // The name is looked up before anything changes: an unknown preset leaves both the
            // sound and the settings as they were.
            const auto index = synth::presets::preset_index(m.name);
            if (!index) return std::unexpected(fmt::format("No preset \"{}\"", m.name));
            // The command goes first. If it cannot be sent, the settings are left alone and go on
            // describing what plays; the other arms that store a setting keep the same order.
            if (auto sent = command({synth::Command::SetPreset{*index}}); !sent) return answer(sent);
            {
              const std::scoped_lock lock(settings.mutex);
              settings.value.preset = *index;
              // Choosing a preset also leaves General MIDI, just as UseGm below replaces the synth
              // as the instrument.
              settings.value.instrument = Settings::Synth{};
            }
            bump_revision();
            return NOTHING;
          },
          [&](Message::SetVolume& m) -> Answer {
            // fmax returns its other operand for a NaN, so a NaN becomes 0; 1.7 becomes 1 and -0.2
            // becomes 0.
            const float volume = std::fmin(std::fmax(m.value, 0.0f), 1.0f);
            if (auto sent = command({synth::Command::SetVolume{volume}}); !sent) return answer(sent);
            const std::scoped_lock lock(settings.mutex);
            settings.value.volume = volume;
            return NOTHING;
          },
          [&](Message::NoteOn& m) -> Answer {
            // MIDI data bytes have seven bits, so a pitch of 200 plays as 127.
            const std::uint8_t pitch = std::min<std::uint8_t>(m.pitch, 127);
            // A MIDI note-on with velocity 0 means note-off, so 0 is raised to 1 and the key still
            // sounds.
            const std::uint8_t velocity = m.velocity == 0 ? 1 : std::min<std::uint8_t>(m.velocity, 127);
            echo(keyboard, {0x90, pitch, velocity});
            saw_note(pitch, velocity, "Harmalux");
            return answer(command({synth::Command::NoteOn{pitch, velocity}}));
          },
          [&](Message::NoteOff& m) -> Answer {
            // The same limit as in NoteOn, so that a key pressed as 130 and played as 127 is also
            // released as 127.
            const std::uint8_t pitch = std::min<std::uint8_t>(m.pitch, 127);
            echo(keyboard, {0x80, pitch, 0});
            return answer(command({synth::Command::NoteOff{pitch}}));
          },
          [&](Message::AllNotesOff&) -> Answer {
            if (midi::log_enabled()) harmalux::log::status("browser", "all notes off");
            // Controller 123 on the first channel, the MIDI message for all notes off, so that
            // programs listening to the virtual port fall silent too.
            keyboard.send(std::array<std::uint8_t, 3>{0xB0, 0x7B, 0x00});
            return answer(command({synth::Command::AllNotesOff{}}));
          },
          [&](Message::SetMidiThrough& m) -> Answer {
            if (auto sent = command({synth::Command::SetMidiThrough{m.enabled}}); !sent) return answer(sent);
            bool changed = false;
            {
              // Comparing and storing under one lock means that a repeated request with the same
              // value does not raise the revision, though its command is still sent.
              const std::scoped_lock lock(settings.mutex);
              changed = settings.value.midi_through != m.enabled;
              settings.value.midi_through = m.enabled;
            }
            if (changed) bump_revision();
            return NOTHING;
          },
          [&](Message::UseGm& m) -> Answer {
            const std::uint8_t program = std::min<std::uint8_t>(m.program, 127);
            // Bank 128 is where SoundFonts keep their drum kits by convention. All other banks
            // fall back to 0, so bank 8 with program 5 plays program 5 of bank 0.
            const std::uint16_t bank = m.bank == 128 ? 128 : 0;
            if (auto sent = command({synth::Command::UseGm{bank, program}}); !sent) return answer(sent);
            {
              const std::scoped_lock lock(settings.mutex);
              settings.value.instrument = Settings::Gm{program, bank};
            }
            bump_revision();
            return NOTHING;
          },
          [&](Message::ClearProject&) { return clear_project(); },
          [&](Message::SetProject& m) { return set_project(std::move(m.project)); },
          [&](Message::SetMix& m) { return set_mix(std::move(m)); },
          [&](Message::SetLiveLane& m) { return set_lane_route(m.lane, true); },
          [&](Message::SetMonitorLane& m) { return set_lane_route(m.lane, false); },
          [&](Message::OpenInput& m) { return answer(open_input(std::move(m.device))); },
          [&](Message::CloseInput&) { return answer(close_input()); },
          [&](Message::RecordStart& m) { return answer(record_start(m.lane, m.free)); },
          [&](Message::RecordStop&) -> Answer {
            stop_recording();
            return NOTHING;
          },
          // The connection task serves these itself.
          [&](Message::ClaimMidi&) { return NOTHING; },
          [&](Message::ReleaseMidi&) { return NOTHING; },
          [&](Message::FetchTake&) { return NOTHING; },
          [&](Message::RunJob&) { return NOTHING; },
          [&](Message::SetVirtualMidi& m) -> Answer {
            keyboard.set_enabled(m.enabled);
            bump_revision();
            return NOTHING;
          },
          [&](Message::ScanPlugins&) { return scan_plugins(); },
          [&](Message::PluginParams& m) { return plugin_params(m.key); },
          [&](Message::SetPluginParam& m) -> Answer {
            // An error from the lookup goes back to the page as it is, and the control is touched
            // only when there is one. The other plugin requests do the same.
            auto control = plugin_control(m.key);
            if (!control) return std::unexpected(std::move(control.error()));
            (*control)->set_param(m.id, m.value);
            return NOTHING;
          },
          [&](Message::PluginState& m) { return plugin_state(m.key); },
          [&](Message::OpenPluginWindow& m) { return open_plugin_window(m.key, m.title); },
          [&](Message::Play& m) -> Answer {
            // A NaN start counts as the beginning too.
            const double from = m.from > 0 ? m.from : 0.0;
            return answer(command({synth::Command::Play{from}}));
          },
          [&](Message::Stop&) { return answer(command({synth::Command::Stop{}})); },
      },
      message.kind);
}

// GCC 12 takes the update's variant, moved onto the ring, for uninitialised (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Answer Shared::clear_project() {
  bool queued = false;
  {
    // The generation rises with the project gone, under `project` (where a rebuild copies the
    // project and takes its generation) and `updates` (where it checks the generation and pushes):
    // a build of the cleared project is then either dropped or on the ring before this clear,
    // never after it. The clear travels on the same ring as the players, so that the output
    // callback takes both in the order they were sent.
    const std::scoped_lock lock(project.mutex);
    project.value.reset();
    // With the shape raised, the installed player no longer counts as a match, so set_project
    // cannot send it notes by lane index.
    ++stored_shape;
    // Taken inside `project`, the same order as in set_project; taking the two the other way round
    // elsewhere could deadlock.
    const std::scoped_lock ring_lock(updates.mutex);
    project_generation.fetch_add(1);
    queued = updates.value.push({project::ProjectUpdate::Clear{}});
  }
  // The controls are swapped out under the lock and let go when the function returns, so whatever
  // their destruction does happens with neither `project` nor `plugin_controls` held.
  PluginControls dropped;
  {
    const std::scoped_lock lock(plugin_controls.mutex);
    dropped.swap(plugin_controls.value);
  }
  bump_revision();
  // Checked last, so that the store, the controls and the revision are dealt with whether or not
  // the ring had room.
  if (!queued) return std::unexpected(std::string(BUSY));
  return NOTHING;
}
#pragma GCC diagnostic pop

// Stores the project and tells whether it needs a new player. When only notes differ from the
// stored project, the playing one gets them in place; anything else is stored for a rebuild.
Answer Shared::set_project(project::ProjectSpec spec) {
  const std::scoped_lock lock(project.mutex);
  auto& stored = project.value;
  // Lane indexes mean the same to the player only while no build is running or requested and its
  // shape is the stored one. Otherwise notes could land in another lane, or a build could replace
  // the player with older notes.
  if (!rebuilding.load() && !rebuild_requested.load() && stored && player_shape == stored_shape) {
    if (const auto lanes = project::notes_only_changes(*stored, spec)) {
      bool all_pushed = true;
      {
        // Held across the loop, so that the notes of one request lie together on the ring.
        const std::scoped_lock ring_lock(updates.mutex);
        for (const std::size_t lane : *lanes) {
          project::ProjectUpdate update{project::ProjectUpdate::Notes{lane, project::note_events(spec.lanes[lane].notes)}};
          if (!updates.value.push(std::move(update))) {
            // A full ring ends the loop, but the project is stored all the same. With three
            // changed lanes and no room for the second, the first is updated in place and the
            // rebuild brings the other two.
            all_pushed = false;
            break;
          }
        }
      }
      stored = std::move(spec);
      // False when each changed lane was sent, and also when the list was empty; true asks for the
      // rebuild.
      return !all_pushed;
    }
  }
  // Lanes and buses may have moved: until a player of this project is installed, mix values and
  // routes wait for its build.
  stored = std::move(spec);
  ++stored_shape;
  return true;
}

// Sets which lane live playing goes to, or with `live` false which lane monitors the input. The
// route is stored by lane id and sent by index, because an index holds only for one player.
Answer Shared::set_lane_route(const std::optional<std::string>& lane, bool live) {
  std::optional<std::size_t> index;
  bool installed = false;
  std::uint64_t player = 0;
  {
    const std::scoped_lock lock(project.mutex);
    // An id that the project lacks, or no project at all, leaves the index empty. The id is still
    // stored, so a later build whose project has that lane can use it.
    if (lane && project.value) index = project::lane_index(*project.value, *lane);
    installed = player_matches_stored();
    // Read under the same lock as the index and the match, so that the three belong together and
    // the command names the player its index was worked out for.
    player = installed_build.load();
    // Stored under `project`: a build that copies the project after this also copies the route.
    const std::scoped_lock route_lock(routing.mutex);
    (live ? routing.value.live_lane : routing.value.monitor_lane) = lane;
  }
  // The player that plays may not be the stored project's, or a build may have copied the routing
  // before this: the route waits for the build that follows.
  if (!installed) return true;
  // A lane beyond the command's 16-bit index is never truncated: the rebuild routes it by id.
  if (index && *index > std::numeric_limits<std::uint16_t>::max()) return true;
  // Stays empty for no lane, and the command is then sent without one, which is how a route is
  // taken away.
  std::optional<std::uint16_t> lane_number;
  if (index) lane_number = static_cast<std::uint16_t>(*index);
  if (live) return answer(command({synth::Command::SetLiveLane{lane_number, player}}));
  return answer(command({synth::Command::SetMonitorLane{lane_number, player}}));
}

Answer Shared::scan_plugins() {
  // The scan can take long and runs before the lock, so pages can go on reading the old list until
  // the new one is moved in.
  std::vector<plugins::PluginInfo> found = plugins::scan();
  {
    const std::scoped_lock lock(plugins.mutex);
    plugins.value = std::move(found);
  }
  bump_revision();
  return NOTHING;
}

Answer Shared::plugin_params(const std::string& key) {
  auto control = plugin_control(key);
  if (!control) return std::unexpected(std::move(control.error()));
  // The parameters leave as a message of their own; the returned Answer reports only failure.
  notify({protocol::ServerMessage::PluginParams{key, (*control)->params()}});
  return NOTHING;
}

Answer Shared::plugin_state(const std::string& key) {
  auto control = plugin_control(key);
  if (!control) return std::unexpected(std::move(control.error()));
  // The plugin is asked before `plugin_states` is locked, so a slow plugin does not hold up others
  // that need the map.
  const auto bytes = (*control)->state();
  if (!bytes) return std::unexpected("The plugin has no state to give");
  std::string text = harmalux::base64::encode(*bytes);
  {
    const std::scoped_lock lock(plugin_states.mutex);
    // Remembered as the state the plugin has now. When a page sends this same text back in a
    // setMix, restore_of finds it here and leaves the plugin alone. The map takes a copy, as the
    // message below moves the text away.
    plugin_states.value[key] = text;
  }
  notify({protocol::ServerMessage::PluginState{key, std::move(text)}});
  return NOTHING;
}

Answer Shared::open_plugin_window(const std::string& key, const std::string& title) {
  auto control = plugin_control(key);
  if (!control) return std::unexpected(std::move(control.error()));
  // Held during the call, so the opener cannot be replaced while it runs. Without an opener the
  // request fails and no window appears.
  const std::scoped_lock lock(window_opener.mutex);
  if (!window_opener.value) return std::unexpected("Plugin windows open in the Harmalux app");
  window_opener.value(std::move(*control), title);
  return NOTHING;
}

}  // namespace native_engine::state
