#pragma once
// Reads one page message from a text frame, strictly: exactly one JSON object whose "type" names a
// kind, anywhere among its members. A refusal is described by its first problem and its place
// ("{} at line {} column {}").

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "engine/protocol/client_message.h"

namespace native_engine::protocol {

std::expected<ClientMessage, std::string> read_client_message(std::string_view text);

// A message is an object: any other value is refused from its first character on, before the rest
// of a frame that may be hundreds of megabytes is read into a document. None while the text holds
// only white space or begins an object.
std::optional<harmalux::json::Problem> not_an_object(std::string_view text);

// The mix entries of "setMix".
harmalux::json::Outcome read_into(const harmalux::json::Value& value, LaneMixSpec& out);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, BusMixSpec& out);

}  // namespace native_engine::protocol
