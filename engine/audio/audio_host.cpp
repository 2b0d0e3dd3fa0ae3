/*
 * Keeps the sound output and input streams on one thread that takes requests from a channel and,
 * whenever none arrives in time, checks the output's health. A request opens or closes a stream
 * and publishes the outcome in structures shared with other threads, each under its own lock. The
 * idle check looks for a lost or silent output, a new default device, a wake from sleep or a
 * changed sample rate, and answers by repeating the last output request. After either path the
 * revision is raised.
 */
#include "engine/audio/audio_host.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"
#include "engine/input/input_stream.h"
#include "engine/audio/output_callback.h"
#include "platform/audio/device_names.h"
#include "engine/audio/output_open.h"
#include "platform/audio/pulse_host.h"

namespace native_engine::audio {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t STALL_MS = 1500;
constexpr auto SETTLE = 10s;     // a new output is not judged stalled before this
constexpr auto SLEPT = 10s;      // a wall-clock jump this large means the computer slept
// Floor for the input's block size: an output running at 16 frames still gives an input of 32.
constexpr std::uint32_t LEAST_INPUT_FRAMES = 32;

}  // namespace

// Takes the starting values that watch() compares with, so the first check does not mistake the
// present state for a change.
HostThread::HostThread(HostLinks links, std::shared_ptr<platform::AudioHost> host, HostClocks clocks)
    : links_(std::move(links)), host_(std::move(host)), clocks_(std::move(clocks)) {
  last_default_ = platform::default_output_name(*host_);
  last_wall_ = clocks_.wall();
  last_opening_ = clocks_.now();
}

HostThread::~HostThread() {
  output_.reset();
  input_.reset();
}

// A clock passed in replaces the real one. Stall detection subtracts callback times from this
// value, so both must count from the same origin.
std::uint64_t HostThread::clock_now_ms() const { return clocks_.ms ? clocks_.ms() : clock_ms(); }

// The revision rises after the handling, so whoever sees the new number finds the finished state.
// It rises for a failed opening too.
void HostThread::serve(const HostRequest& request) {
  std::visit([this](const auto& kind) { handle(kind); }, request.kind);
  links_.revision->fetch_add(1);
}

// A reason is given only once an output request exists, so last_request_ can be read here. While
// following the default no device is named, which lets the opening pick the current one.
void HostThread::idle() {
  const auto reason = watch();
  if (!reason) return;
  harmalux::log::status("audio", "{} — opening the output again", *reason);
  handle(HostRequest::Output{following_default_ ? std::nullopt : last_request_->device, last_request_->frames});
  links_.revision->fetch_add(1);
}

// The checks run only after a full wait without a request, so steady requests put them off. A
// closed channel ends the loop, and the streams are dropped on this thread.
void HostThread::run(HostRequestReceiver& requests, std::chrono::milliseconds wait) {
  while (true) {
    auto received = requests.receive_for(wait);
    if (received.closed) break;
    if (received.item) {
      serve(*received.item);
    } else {
      idle();
    }
  }
  output_.reset();
  input_.reset();
}

void HostThread::report(std::string_view source, const std::string& text) {
  harmalux::log::failure(source, "{}", text);
  (void)links_.problems.send(text);  // nobody listening is not this thread's failure
}

// All checks are made before the first return, so the remembered values move on each time.
// Otherwise a change seen before the first request, or hidden behind another reason, would be
// reported later.
std::optional<std::string> HostThread::watch() {
  const std::optional<std::string> default_now = platform::default_output_name(*host_);
  const auto wall = clocks_.wall();
  const std::uint64_t now_ms = clock_now_ms();
  EngineInfo info;
  {
    // Copies just the two fields needed and lets go of the lock before the device queries in
    // rate_changed.
    const std::scoped_lock lock(links_.info->mutex);
    info.device = links_.info->info.device;
    info.sample_rate = links_.info->info.sample_rate;
  }
  // Reading also clears the flag, so one loss leads to one reopening.
  const bool lost = OUTPUT_LOST.exchange(false, std::memory_order_acq_rel);

  const std::uint64_t last_callback = LAST_CALLBACK_MS.load(std::memory_order_relaxed);
  // A callback may store a later time after now_ms was read; the first comparison keeps the
  // unsigned subtraction from wrapping to a huge number. A gap of 1500 ms is still fine, 1501 is a
  // stall.
  const bool stalled = output_ && now_ms > last_callback && now_ms - last_callback > STALL_MS;
  // A default that cannot be named is no change in itself, but it is remembered: the names A,
  // none, A count as a change at the third check.
  const bool default_changed = following_default_ && default_now && default_now != last_default_;
  last_default_ = default_now;
  // A clock set backwards never counts.
  const bool woke = wall > last_wall_ + SLEPT;
  last_wall_ = wall;
  const bool rate_moved = rate_changed(info);

  if (!last_request_) return std::nullopt;
  if (lost) return "the output was lost";
  if (default_changed) return "the system's output changed";
  if (woke) return "the computer woke from sleep";
  if (clocks_.now() - last_opening_ > SETTLE && stalled) return "the output stopped asking for sound";
  if (rate_moved) return "the output's sample rate changed";
  return std::nullopt;
}

// Compares the rate the device has now with the one the output was opened at. A device that is not
// found, or whose configuration cannot be read, counts as unchanged.
bool HostThread::rate_changed(const EngineInfo& info) {
  if (!output_) return false;
  std::optional<platform::AudioDevice> device;
  if (following_default_) {
    device = host_->default_output();
  } else if (auto devices = host_->devices()) {
    for (const auto& candidate : *devices) {
      if (candidate.output && candidate.name == info.device) {
        device = candidate;
        break;
      }
    }
  }
  if (!device) return false;
  const auto config = host_->default_output_config(*device);
  return config && config->sample_rate != info.sample_rate;
}

// Restarts the wall-clock comparison, so time that passed before this request is not taken for
// sleep.
void HostThread::handle(const HostRequest::Output& request) {
  last_wall_ = clocks_.wall();
  const std::string playing = links_.info->read().device;

  std::optional<std::string> device = request.device;
  // With Speakers playing as the default, a request for Speakers keeps following the default,
  // while one for Headset pins that device. A request without a device always returns to
  // following.
  if (!device) {
    following_default_ = true;
  } else if (following_default_ && *device == playing) {
    device.reset();  // names the device that already plays as the default: keep following
  } else {
    following_default_ = false;
  }
  FOLLOWS_DEFAULT_OUTPUT.store(following_default_);
  // Stored before the opening, so a request that fails can still be repeated when the default
  // changes or the computer wakes.
  last_request_ = OutputRequest{device, request.frames};

  OUTPUT_LOST.store(false);
  // Starts the stall count afresh; the new output has not called back yet, and an old time would
  // look like a long silence.
  LAST_CALLBACK_MS.store(clock_now_ms());
  last_opening_ = clocks_.now();
  output_.reset();  // at most one output callback is ever active

  auto opened = open_output(*host_, links_.audio, device, request.frames);
  if (!opened) {
    report("audio", opened.error());
    return;
  }
  harmalux::log::status("audio", "{} · {} Hz · {} frames · {}", opened->info.device, opened->info.sample_rate,
                        opened->info.frames, opened->info.driver);
  output_ = std::move(opened->stream);
  const std::scoped_lock lock(links_.info->mutex);
  links_.info->info = std::move(opened->info);
}

void HostThread::handle(const HostRequest::OpenInput& request) {
  // An open input stays as it is when no device is named or the same one is asked for. The lock
  // ends with this block because close_input takes the same mutex.
  if (input_) {
    const std::scoped_lock lock(links_.hub->info.mutex);
    const auto& open = links_.hub->info.value;
    if (!request.device || (open && open->device == *request.device)) return;
  }
  close_input(*links_.audio, *links_.hub, input_);

  const std::uint32_t frames = std::max(links_.info->read().frames, LEAST_INPUT_FRAMES);
  // One set holds matching ends: the taps go to the stream, the monitor to the audio state and the
  // capture to the hub.
  input::TapSet set = input::taps(links_.hub->recording, links_.hub->stats_peak, links_.hub->levels_peak);
  auto opened = input::open(*host_, request.device, frames, std::move(set.taps));
  if (!opened) {
    report("input", opened.error());
    return;  // the new ring ends go with the set
  }
  const input::InputInfo& info = opened->info;
  harmalux::log::status("input", "{} · {} Hz · {} channel(s) · {:.1f} ms", info.device, info.sample_rate,
                        info.channels, info.latency_ms);
  input_ = std::move(opened->stream);
  {
    const std::scoped_lock lock(links_.audio->mutex);
    links_.audio->state.monitor = std::move(set.monitor);
  }
  {
    const std::scoped_lock lock(links_.hub->capture.mutex);
    links_.hub->capture.value = std::move(set.capture);
  }
  {
    const std::scoped_lock lock(links_.hub->devices.mutex);
    // The list is copied while info still refers to intact data; the move at the end empties it.
    links_.hub->devices.value = info.inputs;
  }
  // Published last, so a reader who finds an open input here also finds its monitor, capture and
  // device list in place.
  const std::scoped_lock lock(links_.hub->info.mutex);
  links_.hub->info.value = std::move(opened->info);
}

void HostThread::handle(const HostRequest::CloseInput&) { close_input(*links_.audio, *links_.hub, input_); }

// Does nothing without an open input. The stream goes first, so its ends are dropped only once
// nothing feeds them; the device list is left standing.
void close_input(LockedAudioState& audio, input::InputHub& hub, std::unique_ptr<platform::AudioStream>& input) {
  if (!input) return;
  input.reset();
  {
    const std::scoped_lock lock(audio.mutex);
    audio.state.monitor.reset();
  }
  {
    const std::scoped_lock lock(hub.capture.mutex);
    hub.capture.value.reset();
  }
  {
    const std::scoped_lock lock(hub.info.mutex);
    hub.info.value.reset();
  }
  harmalux::log::status("input", "closed");
}

HostRequestSender spawn_host(HostLinks links, std::shared_ptr<platform::AudioHost> host, HostClocks clocks) {
  auto [sender, receiver] = make_channel<HostRequest>();
  try {
    std::thread([links = std::move(links), host = std::move(host), clocks = std::move(clocks),
                 receiver = std::move(receiver)]() mutable {
      harmalux::set_thread_name("audio-host");
      // Built inside the new thread, so the device queries, the openings and the closing all
      // happen there.
      HostThread thread(std::move(links), std::move(host), std::move(clocks));
      thread.run(receiver);
    }).detach();
  } catch (const std::system_error& error) {
    std::fputs(fmt::format("the audio host thread starts: {}\n", error.what()).c_str(), stderr);
    std::abort();
  }
  // The name is a structured binding, which a plain return would copy instead of move.
  return std::move(sender);
}

HostRequestSender spawn_host(std::shared_ptr<LockedAudioState> audio, std::shared_ptr<LockedEngineInfo> info,
                             std::shared_ptr<input::InputHub> hub, Revision revision, ProblemSender problems) {
  return spawn_host(HostLinks{std::move(audio), std::move(info), std::move(hub), std::move(revision),
                              std::move(problems)},
                    platform::default_host());
}

}  // namespace native_engine::audio
