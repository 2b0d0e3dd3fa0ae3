// What the app shell reads of the engine and installs in it, without reaching into its locks.

#include <bit>

#include "engine/state/shared.h"

namespace native_engine::state {

namespace {

// The copy is made while the lock is held and the lock ends with the call, so callers work on a
// value of their own and never keep the mutex.
template <typename T>
T copy_of(const Guarded<T>& guarded) {
  const std::scoped_lock lock(guarded.mutex);
  return guarded.value;
}

}  // namespace

audio::EngineInfo Shared::output_info() const { return engine_info->read(); }

std::vector<std::string> Shared::midi_input_lines() const {
  std::vector<std::string> names;
  {
    // Only the copy of the names needs this lock; describe runs after it is released, so it cannot
    // hold up a thread that changes the names.
    const std::scoped_lock lock(midi_inputs->mutex);
    names = midi_inputs->names;
  }
  return midi_access->describe(names);
}

void Shared::rescan_midi() { midi_access->rescan(); }

Shared::InputView Shared::input_view() const {
  InputView view;
  // With no input open the device keeps its default. Each part is read on its own, so the view may
  // mix moments a little apart.
  if (const auto open = copy_of(input->info)) view.device = open->device;
  view.recording = input->recording->load();
  view.testing = input->testing.load();
  view.devices = copy_of(input->devices);
  view.preferred = copy_of(input->preferred);
  return view;
}

// The peak is kept as the bits of a float in an integer atomic. The exchange reads and clears it
// in one step, so a peak that arrives in between is not lost; zero bits are 0.0f, so a second call
// straight after gives silence.
float Shared::take_input_peak() { return std::bit_cast<float>(input->levels_peak->exchange(0)); }

std::vector<plugins::PluginInfo> Shared::plugin_list() const { return copy_of(plugins); }

std::optional<std::size_t> Shared::project_lanes() const {
  const std::scoped_lock lock(project.mutex);
  if (!project.value) return std::nullopt;
  return project.value->lanes.size();
}

std::optional<LastNote> Shared::last_heard_note() const { return copy_of(last_note); }

void Shared::set_window_opener(WindowOpener opener) {
  const std::scoped_lock lock(window_opener.mutex);
  window_opener.value = std::move(opener);
}

}  // namespace native_engine::state
