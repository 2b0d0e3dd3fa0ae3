#pragma once
// A page's TCP socket beneath the WebSocket layer, written by two hands: the WebSocket layer (the
// upgrade answer, pongs, the closing frame) and the page's writer, which writes its frames straight,
// without the layer's per-message machinery. A frame always goes out whole before another begins:
// the page's writer holds the socket from a frame's first byte to its last, and a write of the
// WebSocket layer that comes meanwhile waits for it; the page's writer begins a frame only while the
// WebSocket layer writes nothing. Included only by the server's network code.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace native_engine::server {

class PageSocket {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;
  using next_layer_type = Socket;

  explicit PageSocket(Socket socket) : socket_(std::move(socket)), gate_(std::make_shared<Gate>()) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& next_layer() noexcept { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // The WebSocket layer's writes: at once, or when the page's frame now going out is whole.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bytes) {
          auto write = [this, bytes, handler = std::move(handler)]() mutable { layer_write(bytes, std::move(handler)); };
          if (gate_->page_frame) {
            gate_->waiting = std::move(write);
          } else {
            write();
          }
        },
        token, buffers);
  }

  // For the page's writer, on the connection's strand.
  // True while the WebSocket layer has a write under way: no frame of the page's may begin.
  bool layer_writing() const { return gate_->layer_writing; }
  // Called, on the strand, each time a write of the WebSocket layer ends.
  void on_layer_written(std::function<void()> call) { gate_->layer_written = std::move(call); }
  // The page's frame begins: the WebSocket layer's writes wait until it ends.
  void hold() { gate_->page_frame = true; }
  // The page's frame is whole (or failed): a waiting write of the WebSocket layer goes on.
  void release() {
    gate_->page_frame = false;
    if (auto write = std::exchange(gate_->waiting, nullptr)) write();
  }
  // The page's frame never ends (its write was dropped unfinished): a waiting write is dropped too,
  // so that it keeps nothing alive.
  void drop_waiting() { gate_->waiting = nullptr; }

 private:
  struct Gate {
    bool layer_writing = false;
    bool page_frame = false;
    std::move_only_function<void()> waiting;
    std::function<void()> layer_written;
  };

  template <class Buffers, class Handler>
  void layer_write(const Buffers& bytes, Handler handler) {
    gate_->layer_writing = true;
    auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
    socket_.async_write_some(
        bytes, boost::asio::bind_executor(std::move(executor), [gate = gate_, handler = std::move(handler)](
                                                                    boost::system::error_code error, std::size_t n) mutable {
          // Cleared before the handler runs: it may go on with the same frame's rest at once.
          gate->layer_writing = false;
          if (gate->layer_written) gate->layer_written();
          std::move(handler)(error, n);
        }));
  }

  Socket socket_;
  std::shared_ptr<Gate> gate_;
};

// Closing goes as for the plain socket beneath.
inline void teardown(boost::beast::role_type role, PageSocket& socket, boost::system::error_code& error) {
  using boost::beast::websocket::teardown;
  teardown(role, socket.next_layer(), error);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, PageSocket& socket, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

}  // namespace native_engine::server
