/*
 * Talks to the server over loopback with blocking calls, as a WebSocket client for whole sessions
 * and as bare TCP where a test needs the server's raw bytes. A client exists only once its
 * handshake has succeeded. Each read sets the socket's receive limit anew, and pongs are counted
 * only while a read runs. Failed sends and pings throw; a failed connect or read of a client gives
 * an empty result.
 */
#include "page_client.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json_reader.h"

namespace native_engine::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

struct PageClient::Impl {
  asio::io_context io;
  // Built from io, so io must stay declared first; it then also outlives the stream.
  websocket::stream<tcp::socket> ws{io};
  int pongs = 0;
};

namespace {

void set_read_limit(tcp::socket& socket, std::chrono::milliseconds limit) {
  timeval tv{};
  // tv_usec must stay under a million, so whole seconds are split off: 2500 ms gives 2 s and
  // 500000 µs.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

PageClient::PageClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr can delete Impl only where the type is complete.
PageClient::~PageClient() = default;

std::unique_ptr<PageClient> PageClient::connect(std::uint16_t port, std::optional<std::string> origin,
                                                std::optional<std::string> user_agent) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code error;
  impl->ws.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port}, error);
  if (error) return nullptr;
  // As browsers do for WebSockets: small frames go out at once, never held for an earlier ACK.
  impl->ws.next_layer().set_option(tcp::no_delay(true), error);
  // The handshake is answered, a refusal included: the limit only ends a hang.
  set_read_limit(impl->ws.next_layer(), harmalux::testing::HANG_LIMIT);
  impl->ws.set_option(websocket::stream_base::decorator([origin, user_agent](websocket::request_type& request) {
    if (origin) request.set(beast::http::field::origin, *origin);
    if (user_agent) request.set(beast::http::field::user_agent, *user_agent);
    else request.erase(beast::http::field::user_agent);
  }));
  impl->ws.read_message_max(0);
  // Called from inside a read. The reference stays good after impl moves into the client, since
  // the Impl itself keeps its address.
  impl->ws.control_callback([&pongs = impl->pongs](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  impl->ws.handshake("127.0.0.1", "/", error);
  if (error) return nullptr;
  return std::unique_ptr<PageClient>(new PageClient(std::move(impl)));
}

void PageClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void PageClient::send_text_part(const std::string& text, bool last) {
  impl_->ws.text(true);
  impl_->ws.write_some(last, asio::buffer(text));
}

void PageClient::send_binary(const std::vector<std::uint8_t>& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

// A ping carries at most 125 bytes, and c_str() ends the payload at its first zero byte.
void PageClient::ping(const std::string& payload) { impl_->ws.ping(websocket::ping_data(payload.c_str())); }

int PageClient::pongs() const { return impl_->pongs; }

std::optional<Frame> PageClient::read(std::chrono::milliseconds limit) {
  set_read_limit(impl_->ws.next_layer(), limit);
  beast::flat_buffer buffer;
  boost::system::error_code error;
  impl_->ws.read(buffer, error);
  if (error) return std::nullopt;
  return Frame{impl_->ws.got_text(), beast::buffers_to_string(buffer.data())};
}

// The limit covers the whole search: after 120 ms of skipped messages, a limit of 300 ms leaves
// 180 for the next read. Skipped messages are lost to later calls.
std::optional<std::string> PageClient::read_type(std::string_view type, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The cast drops fractions of a millisecond, and a zero timeval would mean no limit at all, so
    // at least 1 ms is passed.
    auto frame = read(std::max(left, std::chrono::milliseconds(1)));
    if (!frame) return std::nullopt;
    if (frame->text && type_of(frame->data) == type) return frame->data;
  }
  return std::nullopt;
}

void PageClient::close() {
  boost::system::error_code error;
  impl_->ws.close(websocket::close_code::normal, error);
}

namespace {

std::string talk(std::uint16_t port, const std::optional<std::string>& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  set_read_limit(socket, std::chrono::milliseconds(3000));
  if (request) asio::write(socket, asio::buffer(*request));
  std::string answer;
  boost::system::error_code error;
  char chunk[4096];
  while (true) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), error);
    // The server closing the connection arrives as an error too, so this is the normal end and
    // keeps what was read.
    if (error) break;
    answer.append(chunk, n);
  }
  return answer;
}

}  // namespace

// origin_line brings its own line break, or is empty; the break added after it ends the header
// block.
std::string raw_upgrade(std::uint16_t port, const std::string& origin_line) {
  return talk(port, "GET /any/path HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                            origin_line + "\r\n");
}

std::string raw_upgrade_silent(std::uint16_t port) { return talk(port, std::nullopt); }

// Unreadable text and a missing member both give an empty string.
std::string type_of(const std::string& text) {
  auto document = harmalux::json::parse(text);
  if (!document) return {};
  const auto* type = document->find("type");
  return type ? std::string(type->as_string()) : std::string();
}

}  // namespace native_engine::server::testing
