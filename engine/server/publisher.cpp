/*
 * Gathers what the audio side and the shared state produced since the last tick and sends it as
 * JSON texts. Telemetry is drained first to form the statistics; queued messages and audio
 * problems follow, and a new hello comes last, if the revision moved.
 */
#include "engine/server/publisher.h"

#include <utility>
#include <variant>
#include <vector>

#include "engine/audio/output_callback.h"
#include "engine/protocol/server_json.h"

namespace native_engine::server {

Publisher::Publisher(std::shared_ptr<state::Shared> shared, harmalux::RingConsumer<audio::Telemetry> telemetry,
                     harmalux::RingConsumer<project::Retired> retired, audio::ProblemReceiver problems,
                     state::Post blocking)
    : shared_(std::move(shared)),
      telemetry_(std::move(telemetry)),
      retired_(std::move(retired)),
      problems_(std::move(problems)),
      blocking_(std::move(blocking)),
      last_revision_(shared_->current_revision()) {}

void Publisher::tick(const Send& send) {
  using Stats = protocol::ServerMessage::Stats;
  // The highest load among this tick's blocks, from zero each time; the member figures keep their
  // last values when no block arrived.
  float load = 0;
  while (auto record = telemetry_.try_pop()) {
    if (const auto* block = std::get_if<audio::Telemetry::Block>(&record->kind)) {
      voices_ = block->voices;
      output_latency_ms_ = block->output_latency_ms;
      position_ = block->position;
      playing_ = block->playing;
      if (block->cpu_load > load) load = block->cpu_load;  // a NaN load never raises it
      if (block->late) ++xruns_;
    } else {
      latencies_.record(std::get<audio::Telemetry::NoteLatency>(record->kind).ms);
    }
  }
  // Reads and clears in one step, so a miss counted meanwhile lands in the next tick.
  xruns_ += audio::LOCK_MISSES.exchange(0);
  const float peak = shared_->take_stats_peak();
  send(protocol::json({Stats{voices_, load, output_latency_ms_, latencies_.snapshot(), xruns_, position_, playing_, peak}}));

  for (const auto& message : shared_->take_outbox()) send(protocol::json(message));

  state::free_retired(retired_, blocking_);

  const std::uint32_t rate = shared_->output_info().sample_rate;
  if (rate != last_sample_rate_) {
    // Stored before posting, so one change queues one rebuild. It begins at 0, so the first
    // nonzero rate queues one too.
    last_sample_rate_ = rate;
    blocking_([shared = shared_] { shared->rebuild_project(); });
  }

  while (auto problem = problems_.try_receive().item) send(protocol::json({protocol::ServerMessage::Error{std::move(*problem)}}));

  // Read before hello() is built: a change landing in between brings another hello next tick
  // instead of going unnoticed.
  const std::uint64_t revision = shared_->current_revision();
  if (revision != last_revision_) {
    last_revision_ = revision;
    send(protocol::json(shared_->hello()));
  }
}

}  // namespace native_engine::server
