/*
 * Reads the address from the environment on each call; an empty variable counts as unset.
 */
#include "base/site.h"

#include <cstdlib>

namespace harmalux {

std::string site_base() {
  const char* configured = std::getenv("HARMALUX_SITE_URL");
  std::string base = configured && *configured ? configured : "https://harmalux.app";
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace harmalux
