/*
 * Checks the port, starts the engine and moves it into a detached thread that serves it, while the
 * caller gets the shared state. A taken port is reported before anything of the engine exists.
 */
#include "app/engine_start.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "engine/server/server.h"
#include "engine/state/engine.h"

namespace harmalux_app {

std::expected<std::shared_ptr<EngineShared>, std::string> start_engine(const native_engine::settings::EngineConfig& config) {
  if (auto taken = probe_port(config.port)) return std::unexpected(*taken);
  native_engine::state::Engine engine = native_engine::state::Engine::start(config);
  // Taken before the lambda below moves the engine away, since afterwards the local engine can no
  // longer be asked for it.
  std::shared_ptr<EngineShared> shared = engine.shared;
  try {
    // Never joined: it serves for the life of the process.
    std::thread([engine = std::move(engine)]() mutable {
      harmalux::set_thread_name("engine-server");
      const std::string failure = native_engine::server::serve(std::move(engine));
      harmalux::log::failure("app", "the engine stopped serving: {}", failure);
    }).detach();
  } catch (const std::system_error&) {
    harmalux::log::failure("app", "the engine's server thread");
    std::abort();
  }
  return shared;
}

}  // namespace harmalux_app
