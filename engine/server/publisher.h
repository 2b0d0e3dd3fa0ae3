#pragma once
// What the engine tells every page each 100 ms: statistics from the output callback's telemetry,
// the messages queued for all pages, audio problems and a fresh "hello" after every change. Also
// frees what the output callback handed back, and rebuilds the project for a new sample rate.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/spsc_ring.h"
#include "engine/audio/host_request.h"
#include "engine/audio/telemetry.h"
#include "engine/meter/note_latency.h"
#include "engine/state/retired.h"
#include "engine/state/shared.h"

namespace native_engine::server {

class Publisher {
 public:
  using Send = std::function<void(std::string)>;

  Publisher(std::shared_ptr<state::Shared> shared, harmalux::RingConsumer<audio::Telemetry> telemetry,
            harmalux::RingConsumer<project::Retired> retired, audio::ProblemReceiver problems, state::Post blocking);

  // One tick; every message goes to `send` as JSON text, in order.
  void tick(const Send& send);

 private:
  std::shared_ptr<state::Shared> shared_;
  harmalux::RingConsumer<audio::Telemetry> telemetry_;
  harmalux::RingConsumer<project::Retired> retired_;
  audio::ProblemReceiver problems_;
  state::Post blocking_;

  std::uint64_t voices_ = 0;
  float output_latency_ms_ = 0;
  double position_ = 0;
  bool playing_ = false;
  std::uint64_t xruns_ = 0;
  meter::LatencyWindow latencies_;
  std::uint32_t last_sample_rate_ = 0;
  std::uint64_t last_revision_;
};

}  // namespace native_engine::server
