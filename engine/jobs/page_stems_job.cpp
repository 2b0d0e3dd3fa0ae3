// Page stems: the render page plays each lane of the project alone and sends it as a WAV file,
// which goes to that lane's storage address before the next message is read.
#include <optional>

#include <fmt/format.h>

#include "engine/jobs/render_page_jobs.h"
#include "engine/jobs/render_page_steps.h"

namespace native_engine::jobs {
namespace {

namespace fs = std::filesystem;
using harmalux::json::Kind;
using harmalux::json::Value;

// What a "stem" message says of the binary message after it.
struct PendingStem {
  std::string lane;
  std::string name;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
};

// A member that is missing or not a string reads as empty, so a malformed message raises no error
// here.
std::string string_member(const Value& message, std::string_view key) {
  const Value* value = message.find(key);
  return value && value->kind() == Kind::String ? std::string(value->as_string()) : std::string();
}

// Only a value parsed as an unsigned integer counts; a missing member or one of another kind gives
// 0.
std::uint64_t count_member(const Value& message, std::string_view key) {
  const Value* value = message.find(key);
  return value && value->kind() == Kind::Unsigned ? value->as_unsigned() : 0;
}

PendingStem read_stem(const Value& message) {
  return {string_member(message, "lane"), string_member(message, "name"), count_member(message, "index"),
          count_member(message, "count")};
}

// True when the site ended the job while the stem went up.
SiteAnswer deliver_stem(JobReporter& reporter, const PendingStem& stem, const fs::path& folder,
                        std::span<const std::uint8_t> bytes) {
  // The page counts stems from 0 and the note from 1: index 0 with count 4 reads "Stem 1 of 4".
  reporter.note(fmt::format("Stem {} of {} · {}", stem.index + 1, stem.count, stem.name.empty() ? "a track" : stem.name));
  // The name comes from the index alone, padded to three digits (index 7 gives stem-007.wav), so
  // no text from the page enters the path.
  const fs::path path = folder / fmt::format("stem-{:03}.wav", stem.index);
  if (auto written = write_received(path, bytes); !written) {
    return std::unexpected(fmt::format("a stem could not be written ({})", written.error()));
  }
  auto sent = reporter.upload_stem(stem.lane, path);
  std::error_code ignored;
  // The file goes before the result is looked at, so a failed upload leaves no WAV behind either,
  // and stems do not pile up in the folder. A failed removal does not fail the job.
  fs::remove(path, ignored);
  if (!sent) return std::unexpected(fmt::format("storage did not take the stem of {} ({})", stem.lane, sent.error()));
  return *sent;
}

// Pairs each "stem" text with the binary message that follows it and uploads that stem before
// asking for the next message. The count of delivered stems also goes into the wait's error text,
// which shows how far the page got.
PageStep receive_stems(JobReporter& reporter, std::optional<PageSession>& session, const fs::path& folder) {
  std::optional<PendingStem> pending;
  std::uint64_t delivered = 0;
  ProgressGate gate;
  while (true) {
    auto message = session->next(fmt::format("{} stems", delivered));
    if (!message) return std::unexpected(message.error());
    if (message->kind == PageMessage::Kind::close) break;
    if (message->kind == PageMessage::Kind::binary) {
      if (!pending) return std::unexpected(std::string("a stem came without its lane"));
      const PendingStem stem = std::move(*pending);
      // Moving the value out leaves the optional engaged, so it must be reset; otherwise a second
      // binary message without its own "stem" text would pass the check above.
      pending.reset();
      const SiteAnswer sent = deliver_stem(reporter, stem, folder, message->bytes);
      if (!sent) return std::unexpected(sent.error());
      // The site has ended the job, so the remaining stems are not read and finish() is not
      // called.
      if (*sent) return JobEnd::stopped();
      ++delivered;
      continue;
    }
    auto text = page_text(message->text());
    if (!text) return std::unexpected(text.error());
    if (text->type == "end") break;
    if (text->type == "stem") pending = read_stem(text->value);
    if (text->type == "progress" && gate.offer(reporter, page_progress(text->value))) return JobEnd::stopped();
  }
  if (delivered == 0) return std::unexpected(std::string("the render page sent no stems"));
  // The stems went up one at a time, so the site is told separately that the set is complete. Its
  // answer can still turn the end into a stop.
  const SiteAnswer finished = reporter.finish();
  if (!finished) return std::unexpected(fmt::format("the site did not take the stems ({})", finished.error()));
  session.reset();
  return *finished ? JobEnd::stopped() : JobEnd::done();
}

}  // namespace

JobEnd run_page_stems(JobReporter& reporter, const JobTicket& ticket, const SessionTiming& timing) {
  return run_page_job(reporter, ticket, timing,
                      {"page", "no Chrome or Edge on this computer to mix with", {},
                       [&](std::optional<PageSession>& session, const fs::path& folder) {
                         return receive_stems(reporter, session, folder);
                       }});
}

}  // namespace native_engine::jobs
