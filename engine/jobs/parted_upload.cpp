/*
 * Sends one file to storage as a series of parts and tells the site when the upload starts,
 * completes or is given up. upload_in_parts drives the sequence through the PartedUpload
 * interface: start yields the upload id, the part size and the signed addresses, put_part is
 * called for each address in order, and complete closes the upload. GrantedUpload carries this out
 * over HTTP, posting the steps to the grant address and putting the bytes straight to the signed
 * ones. put_part sorts each result into done, retry or give up, and the driver alone decides on
 * waiting and repeating.
 */
#include "engine/jobs/parted_upload.h"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"

namespace native_engine::jobs {
namespace {

using harmalux::json::field;

// Counts all tries of one part, the first included, so there are at most four waits between them.
constexpr int ATTEMPTS = 5;

std::string http_error(long status) { return fmt::format("HTTP {}", status); }

// Where part k (from 0) starts and how long it is. A start past the end, or one that does not fit
// in 64 bits, is an empty part: a later part never re-sends earlier bytes.
std::pair<std::uint64_t, std::uint64_t> part_span(std::uint64_t k, std::uint64_t part_size, std::uint64_t size) {
  std::uint64_t start = 0;
  if (__builtin_mul_overflow(k, part_size, &start) || start >= size) return {size, 0};
  // With 12 bytes in parts of 5, part 2 starts at 10 and is cut to 2 bytes, while part 3 would
  // start at 15 and becomes {12, 0}.
  return {start, std::min(part_size, size - start)};
}

}  // namespace

harmalux::json::Outcome read_into(const harmalux::json::Value& value, StartedUpload& started) {
  static constexpr std::array FIELDS{
      field<&StartedUpload::upload_id>("uploadId"),
      field<&StartedUpload::part_size>("partSize"),
      field<&StartedUpload::part_urls>("partUrls"),
  };
  return harmalux::json::read_record(value, started, "struct StartedUpload", FIELDS);
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Shared by all three steps. A request that got no answer and an answer with a non-success status
// both come back as error text, so callers need only one check.
std::expected<std::string, std::string> GrantedUpload::post(std::string_view step, std::string_view body, Body use) {
  auto answer = agent_.post_json(fmt::format("{}/{}", grant_url_, step), body, use);
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) return std::unexpected(http_error(answer->status));
  return std::move(answer->body);
}

// The answer passes two checks, first as JSON and then as a StartedUpload record. Both failures
// are described against the raw answer text.
std::expected<StartedUpload, std::string> GrantedUpload::start(std::uint64_t size, std::string_view content_type) {
  harmalux::json::Writer body;
  body.begin_object().key("contentType").string(content_type).key("size").unsigned_integer(size).end_object();
  const auto answer = post("start", body.text(), Body::keep);
  if (!answer) return std::unexpected(answer.error());
  const auto document = harmalux::json::parse(*answer);
  if (!document) {
    return std::unexpected(fmt::format("the site's answer to start: {}", harmalux::json::describe(*answer, document.error())));
  }
  auto started = harmalux::json::read_as<StartedUpload>(*document);
  if (!started) {
    return std::unexpected(fmt::format("the site's answer to start: {}", harmalux::json::describe(*answer, started.error())));
  }
  return std::move(*started);
}

PartOutcome GrantedUpload::put_part(std::string_view url, std::span<const std::uint8_t> bytes) {
  // The address comes from the site's answer, so it is checked before any byte of the result
  // leaves; a refusal is final, as a retry would use the same address.
  if (!is_safe_storage_address(url)) return {PartOutcome::Kind::give_up, std::string(UNSAFE_STORAGE)};
  const auto answer = agent_.put_bytes(url, bytes);
  if (!answer) return {PartOutcome::Kind::retry, answer.error()};
  const long status = answer->status;
  if (is_success(status)) return {};
  // Time-outs (408), rate limits (429) and server errors may pass, so they are worth another try.
  // Any other non-success status, such as 403, gives up at once.
  const bool passing = status == 408 || status == 429 || (status >= 500 && status <= 599);
  return {passing ? PartOutcome::Kind::retry : PartOutcome::Kind::give_up, http_error(status)};
}

Outcome GrantedUpload::complete(std::string_view upload_id, std::uint64_t part_count) {
  harmalux::json::Writer body;
  body.begin_object().key("partCount").unsigned_integer(part_count).key("uploadId").string(upload_id).end_object();
  if (auto answer = post("complete", body.text(), Body::discard); !answer) return std::unexpected(answer.error());
  return {};
}

void GrantedUpload::abort(std::string_view upload_id) {
  harmalux::json::Writer body;
  body.begin_object().key("uploadId").string(upload_id).end_object();
  // Callers are already returning their own outcome when they abort, so a failure here is logged
  // and does not replace it.
  if (auto answer = post("abort", body.text(), Body::discard); !answer) {
    harmalux::log::failure("jobs", "could not abandon upload {}: {}", upload_id, answer.error());
  }
}

SiteAnswer upload_in_parts(PartedUpload& upload, const std::filesystem::path& path, std::string_view content_type,
                           const Wait& wait, const PartProgress& progress) {
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(error.message());
  const auto started = upload.start(size, content_type);
  if (!started) return std::unexpected(started.error());
  const std::string& id = started->upload_id;
  // Usable only once start has succeeded, because it needs the upload id. The caller's text is
  // what gets returned, whatever becomes of the abort.
  auto abandon = [&](std::string text) {
    upload.abort(id);
    return std::unexpected(std::move(text));
  };

  const std::uint64_t n = started->part_urls.size();
  const std::uint64_t part_size = started->part_size;
  // The zero test must come first, as it guards the division. The rest rounds up: 12 bytes in
  // parts of 5 need 2 + 1 = 3 addresses. Surplus addresses are accepted and receive empty parts.
  if (part_size == 0 || n < size / part_size + (size % part_size != 0 ? 1 : 0)) {
    return abandon(fmt::format("the site signed {} parts for {} bytes", n, size));
  }
  auto file = FileHandle::open_read(path);
  if (!file) return abandon(file.error());

  for (std::uint64_t k = 1; k <= n; ++k) {
    const auto [offset, length] = part_span(k - 1, part_size, size);
    // Only one part is held in memory at a time, and its retries resend this buffer without
    // reading the file again.
    std::vector<std::uint8_t> bytes(length);
    if (auto read = file->read_exactly(offset, bytes); !read) return abandon(read.error());
    PartOutcome outcome;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
      outcome = upload.put_part(started->part_urls[k - 1], bytes);
      if (outcome.kind != PartOutcome::Kind::retry || attempt == ATTEMPTS) break;
      harmalux::log::failure("jobs", "part {} of {} failed ({}), trying again", k, n, outcome.error);
      // The wait doubles after each failed try: 1, 2, 4, then 8 seconds. The last try breaks out
      // above, before the log line and the wait.
      wait(std::chrono::milliseconds(1000) * (1 << (attempt - 1)));
    }
    if (outcome.kind != PartOutcome::Kind::done) return abandon(fmt::format("part {} of {}: {}", k, n, outcome.error));
    // Asked after the last part too, so the site can still end the job before the upload is
    // completed.
    if (!progress(k, n)) {
      // The site has ended the job: the upload is given up, and the job stops without a word more.
      upload.abort(id);
      return true;
    }
  }
  if (auto completed = upload.complete(id, n); !completed) return std::unexpected(completed.error());
  return false;
}

}  // namespace native_engine::jobs
