// Stand-in for recording until takes are recorded here: a take cannot start, so nothing ever
// records and there is nothing to stop. Replace with the recording arms.

#include "engine/state/shared.h"

namespace native_engine::state {

Outcome Shared::record_start(const std::string&, bool) {
  {
    const std::scoped_lock lock(input->info.mutex);
    if (!input->info.value) return std::unexpected("Open the audio input first");
  }
  return std::unexpected("Could not record: recording is not available in this engine yet");
}

void Shared::stop_recording() {}

}  // namespace native_engine::state
