#pragma once
// What travels between the server and the output callback besides commands: new players and notes
// in, and everything they replace back out, so nothing is freed on the audio thread.

#include <cstddef>
#include <memory>
#include <variant>

#include "engine/project/project_player.h"

namespace native_engine::project {

struct ProjectUpdate {
  struct Player {
    std::unique_ptr<ProjectPlayer> player;
  };
  // Replacement note events for one lane of the installed player.
  struct Notes {
    std::size_t lane = 0;
    NoteEvents events;
  };

  std::variant<Player, Notes> kind;
};

struct Retired {
  struct Player {
    std::unique_ptr<ProjectPlayer> player;
  };
  struct Notes {
    NoteEvents events;
  };

  std::variant<Player, Notes> kind;
};

}  // namespace native_engine::project
