// The page mix: the render page plays the project in the hidden browser and sends its mix as one
// WAV file, which is delivered to the site's storage.
#include <optional>

#include <fmt/format.h>

#include "engine/jobs/render_page_jobs.h"
#include "engine/jobs/render_page_steps.h"

namespace native_engine::jobs {
namespace {

namespace fs = std::filesystem;

// Reads the page's messages one by one until an "end" text or a close, saves the announced sound
// as mix.wav, and delivers that file only after the loop. The session comes as a reference to an
// optional so that it can be ended here.
PageStep receive_mix(JobReporter& reporter, std::optional<PageSession>& session, const fs::path& folder) {
  const fs::path mix_path = folder / "mix.wav";
  bool have_mix = false;
  bool mix_next = false;
  ProgressGate gate;
  while (true) {
    auto message = session->next("the mix");
    if (!message) return std::unexpected(message.error());
    if (message->kind == PageMessage::Kind::close) break;
    if (message->kind == PageMessage::Kind::binary) {
      // Each "audio" text sets the flag that admits binary data, and the first binary message
      // after it clears the flag again. Unannounced binary data is skipped without an error.
      if (!mix_next) continue;
      mix_next = false;
      if (auto written = write_received(mix_path, message->bytes); !written) {
        return std::unexpected(fmt::format("the mix could not be written ({})", written.error()));
      }
      have_mix = true;
      continue;
    }
    auto text = page_text(message->text());
    if (!text) return std::unexpected(text.error());
    if (text->type == "end") break;
    if (text->type == "audio") mix_next = true;
    if (text->type == "progress" && gate.offer(reporter, page_progress(text->value))) return JobEnd::stopped();
  }
  // A close without an "end" also leads here, so the flag decides whether there is a mix to
  // deliver, not the way the loop ended.
  if (!have_mix) return std::unexpected(std::string("the render page sent no sound (is anything playing in the range?)"));
  const JobEnd end = deliver(reporter, mix_path, "audio/wav");
  // Emptying the optional destroys the session, which closes the connection and ends the browser.
  session.reset();
  return end;
}

}  // namespace

JobEnd run_page_mix(JobReporter& reporter, const JobTicket& ticket, const SessionTiming& timing) {
  return run_page_job(reporter, ticket, timing,
                      {"page", "no Chrome or Edge on this computer to mix with", {},
                       [&](std::optional<PageSession>& session, const fs::path& folder) {
                         return receive_mix(reporter, session, folder);
                       }});
}

}  // namespace native_engine::jobs
