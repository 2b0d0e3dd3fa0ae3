#include "engine/jobs/separate_said.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/json_reader.h"
#include "base/utf8.h"

namespace native_engine::jobs {
namespace {

using harmalux::json::field;
using harmalux::json::Presence;

// Sends each whole line; false once the receiver is gone or a line is not UTF-8.
bool send_line(std::string_view line, audio::Sender<Said>& sender) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!harmalux::utf8::is_valid(line)) return false;
  return sender.send(read_said(line));
}

void read_lines(const FileHandle& output, audio::Sender<Said>& sender) {
  std::array<char, 8192> buffer{};
  std::string pending;
  while (true) {
    const ssize_t got = ::read(output.fd(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The last line may lack its line feed.
      if (got == 0 && !pending.empty()) send_line(pending, sender);
      return;
    }
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    bool going = true;
    for (auto end = pending.find('\n'); going && end != std::string::npos; end = pending.find('\n', start)) {
      going = send_line(std::string_view(pending).substr(start, end - start), sender);
      start = end + 1;
    }
    if (!going) return;
    pending.erase(0, start);
  }
}

}  // namespace

harmalux::json::Outcome read_into(const harmalux::json::Value& value, Said& said) {
  static constexpr std::array FIELDS{
      field<&Said::phase>("phase", Presence::defaulted),     field<&Said::progress>("progress", Presence::defaulted),
      field<&Said::error>("error", Presence::defaulted),     field<&Said::stems>("stems", Presence::defaulted),
      field<&Said::seconds>("seconds", Presence::defaulted),
  };
  return harmalux::json::read_record(value, said, "struct Said", FIELDS);
}

Said read_said(std::string_view line) {
  const auto document = harmalux::json::parse(line);
  if (!document) return {};
  auto said = harmalux::json::read_as<Said>(*document);
  return said ? std::move(*said) : Said{};
}

std::expected<void, std::string> start_said_reader(FileHandle output, audio::Sender<Said> sender) {
  try {
    std::thread([output = std::move(output), sender = std::move(sender)]() mutable {
      // Whatever stops the reading (a line too long for memory included), the output and the
      // channel close, so the job sees the end.
      try {
        read_lines(output, sender);
      } catch (...) {
      }
      output = FileHandle();
      sender = audio::Sender<Said>();
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.code().message()));
  }
  return {};
}

}  // namespace native_engine::jobs
