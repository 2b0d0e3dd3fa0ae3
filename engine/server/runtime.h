#pragma once
// The server's runtime as its network code sees it: one io_context run by a few threads, the
// blocking pool, the broadcast channel to every page and the upload slots. Included only by the
// server's own network translation units.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/broadcast.h"
#include "engine/server/server.h"

namespace native_engine::server {

namespace asio = boost::asio;

// A text for every page: written once, shared by every page's send.
using Text = std::shared_ptr<const std::string>;

inline constexpr std::size_t BROADCAST_SLOTS = 512;

struct Server::Runtime {
  Runtime(std::shared_ptr<state::Shared> shared, ServeOptions options);

  // Runs work that may block off the I/O threads, not awaited.
  void post_blocking(std::function<void()> work);
  void broadcast(std::string text);
  // Serving ends for good with this text (a failed accept).
  void fail(std::string text);

  std::shared_ptr<state::Shared> shared;
  ServeOptions options;
  harmalux::Broadcast<Text> broadcasts{BROADCAST_SLOTS};
  std::uint16_t port = 0;

  std::mutex failure_mutex;
  std::condition_variable failed;
  std::optional<std::string> failure;

  // Destroyed in reverse: the pool's pending work before the I/O context it reports to.
  using Slots = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  asio::io_context io;
  Slots upload_slots;
  Slots large_texts;
  asio::thread_pool blocking;
  std::vector<std::thread> threads;
  // The 2 ms MIDI-forwarding tick, apart from the I/O threads.
  std::jthread midi_forwarding;
};

// One page, from its handshake to its clean-up.
asio::awaitable<void> connection(Server::Runtime& runtime, asio::ip::tcp::socket socket);

}  // namespace native_engine::server
