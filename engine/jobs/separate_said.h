#pragma once
// What the separation worker says: one JSON object a line on its standard output, read on a thread
// of its own and handed to the job through a channel.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "engine/audio/channel.h"
#include "engine/jobs/file_handle.h"

namespace native_engine::jobs {

// One line of the worker's output; a line that cannot be read is a Said with nothing in it.
struct Said {
  std::optional<std::string> phase;
  std::optional<float> progress;
  std::optional<std::string> error;
  std::optional<std::map<std::string, std::string>> stems;  // stem name → its file
  std::optional<double> seconds;
};

harmalux::json::Outcome read_into(const harmalux::json::Value& value, Said& said);

Said read_said(std::string_view line);

// Reads the worker's output (closed at the end) line by line on an unjoined thread and sends each
// line; it stops at the end of the output, at a read that fails (a line that is not UTF-8
// included) or once the receiver is gone. The channel closes when it stops. When no thread can be
// had, the output is closed and the failure is the system's text.
std::expected<void, std::string> start_said_reader(FileHandle output, audio::Sender<Said> sender);

}  // namespace native_engine::jobs
