#pragma once
// Writes an engine message as compact JSON: "type" first, then every field in its order, an absent
// value and a non-finite number as null.

#include <string>

#include "engine/protocol/server_message.h"

namespace native_engine::protocol {

// Empty when it cannot be written.
std::string json(const ServerMessage& message);

}  // namespace native_engine::protocol
