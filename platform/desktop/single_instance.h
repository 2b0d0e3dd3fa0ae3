#pragma once
// One running app per user, with or without a session bus: a lock and a socket in the user's
// runtime folder. The first start holds the lock for its whole life and listens on the socket; a
// later start finds the lock taken, knocks on the socket (the first then shows its window) and
// ends. Needs no display, so a start from a terminal without one still reaches the running app.

#include <string>

namespace native_engine::platform {

struct InstanceClaim {
  enum class Outcome { first, told_first, first_silent, unavailable };
  Outcome outcome = Outcome::unavailable;
  int listener = -1;   // first: the socket a later start knocks on
  std::string error;   // first_silent, unavailable: why (unavailable: the app runs unguarded)
};

InstanceClaim claim_single_instance(const std::string& app_id);

// Takes one knock from the listener; true when a later start knocked.
bool take_knock(int listener);

}  // namespace native_engine::platform
