/*
 * Holds the state that the engine's threads share and passes work on: synth commands and device
 * requests go into their queues, messages for pages into the outbox. Guarded values are locked one
 * at a time and briefly, so hello is put together from several short reads and its parts may stem
 * from slightly different moments. Each job gets a detached thread that runs from start_job
 * through run_job to job_runner, if set, or else run_by_kind. Its notices come back through
 * notify.
 */
#include "engine/state/shared.h"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/jobs/job_course.h"
#include "engine/jobs/mix_job.h"
#include "engine/jobs/render_page_jobs.h"
#include "engine/jobs/separate_job.h"
#include "engine/synth/presets.h"

namespace native_engine::state {

namespace {

constexpr std::string_view ENGINE_VERSION = "0.1.0";
constexpr std::string_view NOT_RUNNING = "The engine is not running";

std::string preset_name(std::size_t index) {
  // An index past the table falls back to entry 0 instead of reading out of bounds.
  return std::string(synth::presets::TABLE[index < synth::presets::COUNT ? index : 0].name);
}

// Copies under the lock so that the caller can use the value after it is released. The mutex is
// locked through a const reference, so Guarded has to declare it mutable.
template <typename T>
T copy_of(const Guarded<T>& guarded) {
  const std::scoped_lock lock(guarded.mutex);
  return guarded.value;
}

}  // namespace

// build_player starts as ProjectPlayer::build, and build_once calls the builder through this
// member.
Shared::Shared(SharedParts parts)
    : audio(std::move(parts.audio)),
      engine_info(std::move(parts.engine_info)),
      midi_inputs(std::move(parts.midi_inputs)),
      midi_access(std::move(parts.midi_access)),
      monitors(std::move(parts.monitors)),
      revision(std::move(parts.revision)),
      origins(std::move(parts.origins)),
      input(std::move(parts.input)),
      heard(std::move(parts.heard)),
      sound(std::move(parts.sound)),
      keyboard(std::move(parts.keyboard)),
      meter(std::move(parts.meter)),
      build_player(project::ProjectPlayer::build) {
  commands.value = std::move(parts.commands);
  host_requests.value = std::move(parts.host_requests);
  updates.value = std::move(parts.updates);
}

void Shared::bump_revision() { revision->fetch_add(1); }

// The lock makes callers on several threads take turns at the pushing end. A refused push returns
// BUSY at once; nothing waits or retries here, so that is up to the caller.
Outcome Shared::command(const synth::Command& command) {
  const std::scoped_lock lock(commands.mutex);
  if (!commands.value.push(synth::Command(command))) return std::unexpected(std::string(BUSY));
  return {};
}

// The result tells whether the request was sent, not whether the device then opened.
Outcome Shared::host(audio::HostRequest request) {
  const std::scoped_lock lock(host_requests.mutex);
  if (!host_requests.value.send(std::move(request))) return std::unexpected(std::string(NOT_RUNNING));
  return {};
}

void Shared::notify(protocol::ServerMessage message) {
  const std::scoped_lock lock(outbox.mutex);
  outbox.value.push_back(std::move(message));
}

void Shared::saw_note(std::uint8_t note, std::uint8_t velocity, std::string_view source) {
  {
    const std::scoped_lock lock(last_note.mutex);
    last_note.value = LastNote{note, velocity, std::string(source)};
  }
  // Raised after the note is stored, so a reader that sees the new count and then takes the lock
  // finds this note or a later one.
  notes_heard.fetch_add(1);
}

std::expected<std::shared_ptr<plugins::PluginControl>, std::string> Shared::plugin_control(std::string_view key) {
  const std::scoped_lock lock(plugin_controls.mutex);
  const auto found = plugin_controls.value.find(std::string(key));
  if (found == plugin_controls.value.end()) return std::unexpected(fmt::format("No plugin {} in the project", key));
  // Returns a shared pointer, so the control stays alive for the caller even if a rebuild swaps
  // the map meanwhile.
  return found->second;
}

protocol::ServerMessage Shared::hello() {
  protocol::ServerMessage::Hello hello;
  hello.version = ENGINE_VERSION;

  const audio::EngineInfo info = engine_info->read();
  hello.sample_rate = info.sample_rate;
  hello.buffer_frames = info.frames;
  if (info.buffer_range) hello.buffer_range = std::array{info.buffer_range->min, info.buffer_range->max};
  hello.output_device = info.device;
  hello.output_devices = info.outputs;
  hello.driver = info.driver;

  // One copy serves all the fields below, so preset, volume and instrument belong to the same
  // moment.
  const Settings now = copy_of(settings);
  hello.preset = preset_name(now.preset);
  hello.volume = now.volume;
  hello.midi_through = now.midi_through;
  if (const auto* gm = std::get_if<Settings::Gm>(&now.instrument)) {
    hello.instrument.kind = protocol::InstrumentInfo::Gm{gm->program, gm->bank};
  } else {
    // Uses the name set above, so hello.preset must be filled first; a bad index has already
    // fallen back there.
    hello.instrument.kind = protocol::InstrumentInfo::Synth{hello.preset};
  }
  hello.sound_font = now.sound_font;

  {
    const std::scoped_lock lock(midi_inputs->mutex);
    hello.midi_inputs = midi_inputs->names;
  }
  hello.midi_busy = midi_access->busy();
  hello.midi_waiting = midi_access->waiting();

  for (const auto& preset : synth::presets::TABLE) {
    hello.presets.push_back({std::string(preset.name), std::string(preset.label)});
  }

  media::MediaStatus media_status = media->status();
  hello.media.ready = std::move(media_status.ready);
  // Clips still loading are reported as a number, unlike the ready and failed ones, which are
  // listed by key.
  hello.media.loading = media_status.loading.size();
  for (auto& [key, message] : media_status.failed) hello.media.failed.push_back({key, message});

  {
    const std::scoped_lock lock(project.mutex);
    // The lane count comes from the stored project but missing_clips from the last player
    // installed, so the two can disagree until a rebuild finishes.
    if (project.value) hello.project = protocol::ProjectInfo{project.value->lanes.size(), missing_clips.load()};
  }
  {
    const std::scoped_lock lock(input->info.mutex);
    if (const auto& open = input->info.value) {
      hello.input = protocol::InputStatus{open->device, open->sample_rate, open->channels, open->latency_ms,
                                          input->recording->load()};
    }
  }
  hello.input_devices = copy_of(input->devices);
  hello.virtual_midi = keyboard.status();
  hello.plugins = copy_of(plugins);
  hello.jobs = {"mix", "page-mix", "stems", "render"};
  return {std::move(hello)};
}

void Shared::set_sound_font(protocol::SoundFontInfo info) {
  {
    const std::scoped_lock lock(settings.mutex);
    settings.value.sound_font = std::move(info);
  }
  bump_revision();
}

// The order of the tests matters: the named kinds win over render_url, and whatever is left
// becomes a mix. A "mix" ticket with a render_url runs as a page mix, one without it mixes the
// stored project.
jobs::JobEnd Shared::run_by_kind(jobs::JobReporter& reporter, const jobs::JobTicket& job) {
  if (job.kind == "separate") {
    // Gives the job a check that is true while the clock has a project time for now. A null clock
    // counts as false.
    return jobs::run_separate(reporter, job, [clock = heard] {
      return clock && clock->project_time_at(harmalux::MonoClock::now()).has_value();
    });
  }
  if (job.kind == "render") return jobs::run_render(reporter, job);
  if (job.kind == "stems") return jobs::run_page_stems(reporter, job);
  if (job.render_url) return jobs::run_page_mix(reporter, job);
  // Copied so that a long mix neither holds the project mutex nor sees later edits. It stays empty
  // when no project is stored.
  std::optional<project::ProjectSpec> stored;
  {
    const std::scoped_lock lock(project.mutex);
    stored = project.value;
  }
  const audio::SoundSource::Values source = sound->get();
  return jobs::run_mix(reporter, {std::move(stored), source.font, source.sample_rate, *media, jobs::mix_range(job)});
}

void Shared::run_job(jobs::JobTicket ticket) {
  const auto runner = [this](jobs::JobReporter& reporter, const jobs::JobTicket& job) -> jobs::JobEnd {
    return job_runner ? job_runner(reporter, job) : run_by_kind(reporter, job);
  };
  // Each notice from the course becomes a Job message in the outbox.
  jobs::run_course(jobs, std::move(ticket), runner, [this](const jobs::JobNotice& notice) {
    notify({protocol::ServerMessage::Job{notice.id, notice.state, notice.error}});
  });
}

void Shared::start_job(jobs::JobTicket ticket) {
  // Copied before the ticket moves into the closure, because the handler for a failed thread start
  // still needs the id.
  const std::string id = ticket.id;
  // shared_from_this keeps this object alive until the job ends, and requires that a shared_ptr
  // already owns it. The lambda is mutable so that the ticket can be moved out of it.
  auto run = [shared = shared_from_this(), ticket = std::move(ticket)]() mutable {
    const std::string id = ticket.id;
    // An exception that left the thread function would terminate the whole process, so it is
    // caught and logged here.
    try {
      shared->run_job(std::move(ticket));
    } catch (const std::exception& error) {
      harmalux::log::failure("jobs", "{} failed: {}", id, error.what());
    } catch (...) {
      harmalux::log::failure("jobs", "{} failed", id);
    }
  };
  try {
    // If the thread cannot be created, run_job never runs and sends no notice, so the handler
    // below reports the failure to the pages itself.
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& error) {
    const std::string text = fmt::format("The job could not start: {}", error.what());
    harmalux::log::failure("jobs", "{} failed: {}", id, text);
    notify({protocol::ServerMessage::Job{id, "failed", text}});
  }
}

}  // namespace native_engine::state
