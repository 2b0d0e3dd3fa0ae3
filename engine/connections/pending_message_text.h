#pragma once
// Stand-in for the message writer until the protocol's JSON writer exists: it writes the messages
// without fields and refuses the others (an empty text), so that nothing is sent half-written.
// Replace with the real writer where the registry is made.

#include <string>

#include "engine/protocol/server_message.h"

namespace native_engine::connections {

inline std::string pending_message_text(const protocol::ServerMessage& message) {
  if (std::holds_alternative<protocol::ServerMessage::ProjectTaken>(message.kind)) return R"({"type":"projectTaken"})";
  return {};
}

}  // namespace native_engine::connections
