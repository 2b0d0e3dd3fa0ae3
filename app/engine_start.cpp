#include "app/engine_start.h"

namespace harmalux_app {

// STAND-IN until the engine's start and its server are in this build. The real body, in order:
// the probe; `native_engine::state::Engine::start(config)`; a thread named "engine-server" (never
// joined) that builds the server's runtime (failing that: "the engine's runtime", only that thread
// ends) and runs the serve loop, writing "[app] the engine stopped serving: {}" when it returns an
// error; then the engine's shared state. A failure to start that thread stops the program with
// "the engine's server thread".
std::expected<std::shared_ptr<EngineShared>, std::string> start_engine(const native_engine::settings::EngineConfig& config) {
  if (auto taken = probe_port(config.port)) return std::unexpected(*taken);
  return std::unexpected("The engine is not available in this build yet");
}

}  // namespace harmalux_app
