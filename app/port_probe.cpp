#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/engine_start.h"

namespace harmalux_app {

std::optional<std::string> probe_port(std::uint16_t port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool bound = false;
  if (probe >= 0) {
    // The server sets SO_REUSEADDR too, so a port left in TIME_WAIT by an engine that just quit
    // does not count as taken.
    const int on = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(probe, 1) == 0;
    ::close(probe);
  }
  if (bound) return std::nullopt;
  return fmt::format("Another Harmalux engine already runs on this computer (port {}).", port);
}

}  // namespace harmalux_app
