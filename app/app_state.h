#pragma once
// What the app shell keeps once it is set up: the latest output levels, the running engine's shared
// state or the reason it did not start.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/engine_start.h"
#include "engine/meter/output_meter.h"

namespace harmalux_app {

struct AppState {
  struct GuardedLevels {
    std::mutex lock;
    native_engine::meter::Levels reading;
  };

  GuardedLevels levels;
  // Exactly one of these is set, by the setup step, and neither changes afterwards.
  std::shared_ptr<EngineShared> engine;
  std::optional<std::string> problem;
};

}  // namespace harmalux_app
