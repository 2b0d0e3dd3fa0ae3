#pragma once
// Starting the engine inside the app: the port probe, the engine's start and its server thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/settings/engine_config.h"

namespace native_engine::state {
class Shared;
}

namespace harmalux_app {

using EngineShared = native_engine::state::Shared;

// "Another Harmalux engine already runs on this computer (port {})." when 127.0.0.1 at the port
// cannot be bound, for whatever reason; otherwise none (the probe is closed again at once).
std::optional<std::string> probe_port(std::uint16_t port);

// The probe, then the engine's start and its "engine-server" thread: the engine's shared state, or
// the text of the problem that kept it from starting.
std::expected<std::shared_ptr<EngineShared>, std::string> start_engine(const native_engine::settings::EngineConfig& config);

}  // namespace harmalux_app
