#pragma once
// The page's socket once upgraded, and the upgrade itself with the origin check. Included only by
// the server's connection code.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "engine/server/page_socket.h"
#include "engine/server/runtime.h"

namespace native_engine::server {

using WebSocket = boost::beast::websocket::stream<PageSocket>;

struct Upgraded {
  WebSocket socket;
  std::string origin;
  std::string user_agent;
};

// Reads the upgrade request within the handshake limit and answers it: a refused origin gets 403
// with its body; any failure closes the connection and gives none.
asio::awaitable<std::optional<Upgraded>> handshake(Server::Runtime& runtime, asio::ip::tcp::socket socket);

}  // namespace native_engine::server
