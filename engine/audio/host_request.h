#pragma once
// What the audio-host thread is asked to do, and the channel on which it reports its problems.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/audio/channel.h"

namespace native_engine::audio {

struct HostRequest {
  // (Re)open the output; no device: the system's default output.
  struct Output {
    std::optional<std::string> device;
    std::uint32_t frames = 0;
  };
  // Open the audio input; no device: the system's default input.
  struct OpenInput {
    std::optional<std::string> device;
  };
  struct CloseInput {};

  std::variant<Output, OpenInput, CloseInput> kind;
};

using HostRequestSender = Sender<HostRequest>;
using HostRequestReceiver = Receiver<HostRequest>;

// User-facing failure texts from the audio-host thread; the publish task turns each into an "error".
using ProblemSender = Sender<std::string>;
using ProblemReceiver = Receiver<std::string>;

}  // namespace native_engine::audio
