#include "engine/jobs/separate_job.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/utf8.h"
#include "engine/jobs/child_process.h"
#include "engine/jobs/separate_pacer.h"
#include "engine/jobs/separate_said.h"
#include "engine/settings/engine_config.h"

namespace native_engine::jobs {
namespace fs = std::filesystem;
namespace {

// The stems of the worker's done line, with the length of the separated audio.
struct Separated {
  std::map<std::string, std::string> stems;
  double seconds = 0;
};

// What the worker has said so far that decides the job's end.
struct Heard {
  std::optional<Separated> separated;
  std::optional<std::string> error;
};

void hear(const Said& said, Heard& heard, Pacer& pacer) {
  if (said.error) {
    heard.error = *said.error;
    return;
  }
  if (!said.phase) return;
  const std::string& phase = *said.phase;
  if (phase == "done" && said.stems) {
    heard.separated = Separated{*said.stems, said.seconds.value_or(0.0)};
  } else if (phase == "separating") {
    const float p = std::fmin(std::fmax(said.progress.value_or(0.0f), 0.0f), 1.0f);
    pacer.report(fmt::format("Separating · {:.0f} %", 100.0f * p), 10.0f + 80.0f * p);
  } else if (phase == "loading") {
    pacer.report("Loading the model", 10.0f);
  } else if (phase == "writing") {
    pacer.report("Writing the stems", 90.0f);
  } else {
    pacer.report(phase, std::fmax(pacer.last(), 10.0f));
  }
}

struct FreeChars {
  void operator()(char* text) const { std::free(text); }
};

std::optional<std::string> resolved(const fs::path& path) {
  const std::unique_ptr<char, FreeChars> real(::realpath(path.c_str(), nullptr));
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The stem's file as the done line names it, when it lies inside the job's stems folder: the
// engine sends only what its own worker wrote there, whatever path a line names.
std::optional<fs::path> stem_file(const Separated& separated, const std::string& stem, const fs::path& folder) {
  const auto named = separated.stems.find(stem);
  if (named == separated.stems.end()) return std::nullopt;
  const auto file = resolved(named->second);
  const auto inside = resolved(folder);
  if (!file || !inside || !file->starts_with(*inside + "/")) return std::nullopt;
  return fs::path(*file);
}

}  // namespace

std::expected<std::string, std::string> separation_job_line(const fs::path& input, const JobTicket& ticket,
                                                            const Assets& assets, const fs::path& output) {
  for (const std::string& path : {input.string(), assets.models, output.string(), assets.runtime}) {
    if (!harmalux::utf8::is_valid(path)) {
      return std::unexpected(fmt::format("{} is not UTF-8 text", harmalux::utf8::lossy(path)));
    }
  }
  harmalux::json::Writer line;
  line.begin_object();
  line.key("accelerator").string("cpu");
  line.key("input").string(input.string());
  line.key("model").string(ticket.model);
  line.key("modelsDir").string(assets.models);
  line.key("outputDir").string(output.string());
  line.key("runtime").string(assets.runtime);
  line.key("stems").begin_array();
  for (const std::string& stem : ticket.stems) line.string(stem);
  line.end_array().end_object();
  return line.take() + "\n";
}

JobEnd run_separate(JobReporter& reporter, const JobTicket& ticket, const PlayingCheck& playing,
                    const SeparateTiming& timing) {
  reporter.note("Getting ready");
  Pacer pacer(reporter, 1.0f, timing.keep_alive);
  if (const SiteAnswer answer = reporter.progress(1.0f); answer && *answer) return JobEnd::stopped();
  const auto fail = [&](std::string text) { return JobEnd::failed(failed(reporter, std::move(text))); };

  const auto program = sidecar();
  if (!program) return fail(program.error());
  const auto assets = find_assets();
  if (!assets) return fail(assets.error());
  if (!ticket.source_url) return fail("the job names no audio");
  const std::string& source_url = *ticket.source_url;
  pacer.report("Downloading the audio", 9.0f);
  if (!source_allowed(source_url, settings::configured_origins())) return fail("the audio is not on a Harmalux host");
  // Declared in the order of their clean-up, backwards: the channel, the worker, the stems
  // folder, the source file. Without a private folder the job ends before anything is fetched.
  const auto source = source_file_for(source_url);
  if (!source) return fail(source.error());
  if (auto fetched = download_source(source_url, *source); !fetched) return fail(fetched.error());
  const auto folder = make_stems_folder();
  if (!folder) return fail(folder.error());

  const auto line = separation_job_line(source->path(), ticket, *assets, folder->path());
  if (!line) return fail(fmt::format("the separation could not start: {}", line.error()));
  // The worker's errors go nowhere: it says all it has to say on its output.
  auto started = ChildProcess::spawn(*program, {}, {.pipe_input = true, .pipe_output = true});
  if (!started) return fail(fmt::format("the separation could not start: {}", started.error()));
  ChildProcess& worker = *started;
  const auto say = [&](std::string_view text) {
    return worker.input().write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  if (!say(*line)) {
    worker.kill_and_reap();
    return fail("the separation could not start");
  }
  auto channel = audio::make_channel<Said>();
  if (auto reading = start_said_reader(std::move(worker.output()), std::move(channel.sender)); !reading) {
    worker.kill_and_reap();
    return fail(fmt::format("the separation could not start: {}", reading.error()));
  }

  Heard heard;
  bool paused = false;
  while (true) {
    auto received = channel.receiver.receive_for(timing.wake);
    if (received.item) {
      hear(*received.item, heard, pacer);
    } else if (received.closed) {
      break;
    } else {
      // Keeps the site hearing from the job while the worker is quiet or waits.
      pacer.report(std::nullopt, pacer.last());
    }
    if (pacer.site_ended()) {
      (void)say("cancel\n");
      (void)worker.wait_or_kill(timing.cancel_grace);
      return JobEnd::stopped();
    }
    const bool plays = playing && playing();
    if (plays != paused) {
      (void)say(plays ? "pause\n" : "resume\n");
      reporter.note(plays ? "Waiting while you play" : "Separating");
      paused = plays;
    }
  }

  // The reader has stopped: normally because the worker has ended, but also at a line it cannot
  // read, while the worker may still run or wait paused. Closing the worker's input cancels it,
  // and the wait is bounded as for any cancel.
  worker.input() = FileHandle();
  const auto status = worker.wait_or_kill(timing.cancel_grace);
  const std::optional<int> code = status ? exit_code(*status) : std::nullopt;
  if (!heard.separated) {
    if (heard.error) return fail(*heard.error);
    return fail(fmt::format("the separation stopped unexpectedly (exit code {})",
                            code ? std::to_string(*code) : std::string("none")));
  }
  const std::size_t count = ticket.stems.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& stem = ticket.stems[i];
    pacer.report(fmt::format("Uploading {}", stem),
                 90.0f + 9.0f * static_cast<float>(i) / static_cast<float>(count));
    if (pacer.site_ended()) return JobEnd::stopped();
    const auto file = stem_file(*heard.separated, stem, folder->path());
    if (!file) return fail(fmt::format("the separation gave no {} stem", stem));
    const SiteAnswer sent = reporter.upload_separated(stem, *file);
    if (!sent) return fail(fmt::format("storage did not take the {} stem ({})", stem, sent.error()));
    if (*sent) return JobEnd::stopped();
  }
  const SiteAnswer finished = reporter.finish_separation(heard.separated->seconds);
  if (!finished) return fail(fmt::format("the site did not take the stems ({})", finished.error()));
  return *finished ? JobEnd::stopped() : JobEnd::done();
}

}  // namespace native_engine::jobs
