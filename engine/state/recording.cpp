// Recording takes from the shared audio input: a "take-writer" thread drains the captured input
// while the recording flag is set; the finished take is kept as a WAV file until a page fetches it.

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/thread.h"
#include "engine/input/wav_writer.h"
#include "engine/protocol/frames.h"
#include "engine/state/shared.h"

namespace native_engine::state {

using namespace std::chrono_literals;

// Locks both mutexes in one step, which avoids deadlock whatever order other code takes them in.
// Without a take or a capture it does nothing, so a late pass of the writer thread is harmless
// once stop_recording has removed the take.
void drain_take(input::InputHub& hub, const input::HeardClock& clock) {
  const std::scoped_lock lock(hub.take.mutex, hub.capture.mutex);
  if (hub.take.value && hub.capture.value) hub.take.value->drain(*hub.capture.value, clock);
}

Outcome Shared::record_start(const std::string& lane, bool free) {
  std::uint32_t sample_rate = 0;
  {
    const std::scoped_lock lock(input->info.mutex);
    if (!input->info.value) return std::unexpected("Open the audio input first");
    sample_rate = input->info.value->sample_rate;
  }
  // A take still in progress is finished and kept first, because the emplace below would replace
  // its writer.
  stop_recording();
  {
    const std::scoped_lock lock(input->capture.mutex);
    // Drops input captured before this take, so that it is not drained into the new one.
    if (input->capture.value) input->capture.value->clear();
  }
  {
    const std::scoped_lock lock(input->take.mutex);
    input->take.value.emplace(lane, sample_rate, free);
  }
  // Must be set before the thread starts, since its loop ends as soon as it reads false.
  input->recording->store(true);
  bump_revision();
  try {
    // The detached thread holds its own copies of the hub and clock pointers and does not capture
    // `this`.
    std::thread([hub = input, clock = heard] {
      harmalux::set_thread_name("take-writer");
      while (hub->recording->load()) {
        std::this_thread::sleep_for(50ms);
        drain_take(*hub, *clock);
      }
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("Could not record: {}", error.what()));
  }
  return {};
}

void Shared::stop_recording() {
  // The exchange lets one caller finish the take; a second or concurrent call reads false and
  // returns.
  if (!input->recording->exchange(false)) return;
  std::this_thread::sleep_for(30ms);
  // Collects what arrived after the writer thread's last pass, as that thread sleeps 50 ms between
  // passes.
  drain_take(*input, *heard);
  std::optional<input::TakeWriter> writer;
  {
    const std::scoped_lock lock(input->take.mutex);
    // Moves the writer out so that finishing and encoding run without holding the take mutex.
    writer.swap(input->take.value);
  }
  if (!writer) return;
  const std::string lane = writer->lane();
  std::optional<input::Take> take = std::move(*writer).finish();
  // Starts as an error, so that `file` holds bytes only after a successful encoding. A missing
  // take and a failed encoding share the branch below.
  std::expected<std::vector<std::uint8_t>, std::string> file = std::unexpected(std::string());
  if (take) file = input::wav_24(*take);
  if (!take || !file) {
    notify({protocol::ServerMessage::Error{fmt::format("Nothing was recorded on {}: the transport did not run", lane)}});
    bump_revision();
    return;
  }
  // fetch_add returns the count before the increment, so a count of 0 gives "take-1".
  const std::string id = fmt::format("take-{}", take_count.fetch_add(1) + 1);
  {
    const std::scoped_lock lock(takes.mutex);
    takes.value[id] = std::move(*file);
  }
  // Sent after the file is stored, so a page that fetches the take at once finds it. The sample
  // count is halved: 96000 values are reported as 48000.
  notify({protocol::ServerMessage::Take{id, take->lane, take->start, take->sample_rate, take->samples.size() / 2}});
  bump_revision();
}

// A take can be fetched once: the entry is erased here, and a second call with the same id returns
// nullopt. The frame is built after the lock is released.
std::optional<std::vector<std::uint8_t>> Shared::take_file(const std::string& id) {
  std::vector<std::uint8_t> wav;
  {
    const std::scoped_lock lock(takes.mutex);
    auto found = takes.value.find(id);
    if (found == takes.value.end()) return std::nullopt;
    wav = std::move(found->second);
    takes.value.erase(found);
  }
  return protocol::take_frame(id, wav);
}

Outcome Shared::test_input(bool on) {
  if (on) {
    input->testing.store(true);
    bool open = false;
    {
      const std::scoped_lock lock(input->info.mutex);
      open = input->info.value.has_value();
    }
    if (!open) {
      std::optional<std::string> device;
      {
        const std::scoped_lock lock(input->preferred.mutex);
        device = input->preferred.value;
      }
      if (auto sent = host({audio::HostRequest::OpenInput{std::move(device)}}); !sent) return sent;
    }
    bump_revision();
    return {};
  }
  // Only a test that was on closes the input, so switching off twice does not close an input
  // opened since.
  if (input->testing.exchange(false)) {
    if (auto closed = close_input(); !closed) return closed;
  }
  bump_revision();
  return {};
}

}  // namespace native_engine::state
