/*
 * Takes a new TCP socket through the HTTP upgrade to a WebSocket: one request is read, checked for
 * being an upgrade and for its origin, and then accepted. Each failure returns nullopt, and the
 * socket closes with the local object that owns it; a refused origin is first answered with a 403.
 */
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "engine/server/texts.h"
#include "engine/server/websocket.h"
#include "engine/settings/origin_rules.h"

namespace native_engine::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Errors come back as values to test, so a page that drops out midway ends in nullopt instead of
// an exception.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t MESSAGE_LIMIT = 268'435'456;  // 256 MiB, per message and per frame
constexpr std::size_t SOCKET_BUFFER_BYTES = 131'072;
constexpr std::size_t REQUEST_LIMIT = 65'536;

// A missing header gives an empty string, the same as one sent empty.
std::string header_text(const http::request<http::string_body>& request, http::field field) {
  const auto found = request.find(field);
  if (found == request.end()) return {};
  const auto value = found->value();
  return std::string(visible_ascii({value.data(), value.size()}));
}

}  // namespace

asio::awaitable<std::optional<Upgraded>> handshake(Server::Runtime& runtime, asio::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // One deadline, not renewed per operation: it covers both reading the request and writing a
  // refusal.
  stream.expires_after(runtime.options.handshake_limit);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(REQUEST_LIMIT);
  parser.body_limit(REQUEST_LIMIT);
  if (auto [error, bytes] = co_await http::async_read(stream, buffer, parser, tuple); error) co_return std::nullopt;
  http::request<http::string_body> request = parser.release();
  if (!websocket::is_upgrade(request)) co_return std::nullopt;

  std::string origin = header_text(request, http::field::origin);
  if (!settings::origin_allowed(runtime.shared->allowed_origins(), origin)) {
    http::response<http::string_body> refusal(http::status::forbidden, request.version());
    refusal.body() = refusal_body(origin);
    // Sets the content length from the body, so the body must be filled in before.
    refusal.prepare_payload();
    refusal.keep_alive(false);
    co_await http::async_write(stream, refusal, tuple);
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return std::nullopt;
  }

  // Releasing the socket leaves the stream's deadline behind; from here the timeout option set
  // below bounds the handshake.
  Upgraded page{WebSocket(stream.release_socket()), std::move(origin), header_text(request, http::field::user_agent)};
  WebSocket& ws = page.socket;
  // No pings and no idle limit: a silent page stays until its socket closes.
  ws.set_option(websocket::stream_base::timeout{runtime.options.handshake_limit, websocket::stream_base::none(), false});
  ws.read_message_max(MESSAGE_LIMIT);
  ws.write_buffer_bytes(SOCKET_BUFFER_BYTES);
  ws.auto_fragment(false);
  // The request was already consumed from the socket, so it is passed in; accepting without it
  // would wait for another.
  if (auto [error] = co_await ws.async_accept(request, tuple); error) co_return std::nullopt;
  co_return std::move(page);
}

}  // namespace native_engine::server
