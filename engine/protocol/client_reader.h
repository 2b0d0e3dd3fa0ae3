#pragma once
// Reads one page message from a text frame, strictly: exactly one JSON object whose "type" names a
// kind, anywhere among its members. A refusal is described by its first problem and its place
// ("{} at line {} column {}").

#include <expected>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "engine/protocol/client_message.h"

namespace native_engine::protocol {

std::expected<ClientMessage, std::string> read_client_message(std::string_view text);

// The mix entries of "setMix".
harmalux::json::Outcome read_into(const harmalux::json::Value& value, LaneMixSpec& out);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, BusMixSpec& out);

}  // namespace native_engine::protocol
