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
  // The project is gone: the transport stops and the player leaves. It travels with the players so
  // that a clear and a new player take effect in the order they were sent.
  struct Clear {};

  std::variant<Player, Notes, Clear> kind;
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
