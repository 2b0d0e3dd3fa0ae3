/*
 * Runs the engine's WebSocket server around one Runtime. Server::start binds the port, then spawns
 * two endless coroutines on the I/O context, one accepting pages and one ticking the Publisher,
 * while a thread of its own forwards MIDI; statistics and MIDI both reach the pages through
 * Runtime::broadcast. Work that may block goes to the pool through post_blocking. An accept error
 * that does not pass is stored by fail(), which wakes wait() and so lets serve() return. The
 * destructor takes the parts down in a fixed order, since they all refer to the Runtime.
 */
#include "engine/server/server.h"

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"
#include "engine/midi/midi_text.h"
#include "engine/server/midi_forwarding.h"
#include "engine/server/publisher.h"
#include "engine/server/runtime.h"

namespace native_engine::server {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
// Makes an awaited operation return its error code as a value. Otherwise the error would be thrown
// and end the endless loops below.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr auto PUBLISH_PERIOD = 100ms;
constexpr auto MIDI_PERIOD = 2ms;
constexpr auto ACCEPT_RETRY = 100ms;

// Errors that pass once the system has room again: accepting goes on after a pause.
bool transient(const boost::system::error_code& error) {
  switch (error.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // The numbers mean these errors only in the system category; another category may use the
      // same value for something else.
      return error.category() == boost::system::system_category();
    default:
      return false;
  }
}

asio::awaitable<void> accept_pages(Server::Runtime& runtime, tcp::acceptor acceptor) {
  asio::steady_timer pause(runtime.io);
  while (true) {
    // Each accepted socket gets its own strand, so the handlers of one page do not run at the same
    // time although several threads run the context.
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(runtime.io), tuple);
    if (error) {
      if (!transient(error)) {
        runtime.fail(error.message());
        co_return;
      }
      harmalux::log::failure("server", "accepting a page failed · {}; trying again", error.message());
      // Without the pause the loop would spin, as accepting fails again at once while the system
      // is still out of descriptors or memory.
      pause.expires_after(ACCEPT_RETRY);
      co_await pause.async_wait(tuple);
      continue;
    }
    // Sending small messages without delay is only an improvement, so a page is served even when
    // the option cannot be set.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Taken beforehand because the next call also moves the socket, and C++ does not fix the order
    // in which arguments are evaluated.
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, connection(runtime, std::move(socket)), asio::detached);
  }
}

// Ticks on a fixed grid; a late tick is followed at once by the ones it missed.
asio::awaitable<void> publish(Server::Runtime& runtime, Publisher publisher) {
  asio::steady_timer timer(runtime.io);
  auto deadline = std::chrono::steady_clock::now();
  const Publisher::Send send = [&runtime](std::string text) { runtime.broadcast(std::move(text)); };
  while (true) {
    // Only this coroutine ticks the publisher, one tick after another, which keeps a single
    // consumer on its rings whichever I/O thread resumes it.
    publisher.tick(send);
    // Counted from the last deadline, not from now: if the tick at 0 ms takes 250 ms, those due at
    // 100 and 200 follow at once and the next waits for 300.
    deadline += PUBLISH_PERIOD;
    timer.expires_at(deadline);
    co_await timer.async_wait(tuple);
  }
}

// Ticks on a fixed grid; after a late tick the missed ones are skipped. A tick that finds no MIDI
// sends nothing, so while none comes the task sleeps until an event arrives and goes on at the
// grid's next point: an idle engine does not wake 500 times a second for nothing.
void forward_midi(Server::Runtime& runtime, const std::stop_token& stop) {
  harmalux::set_thread_name("midi-forward");
  const bool log = midi::log_enabled();
  const auto send = [&runtime](std::string text) { runtime.broadcast(std::move(text)); };
  auto& arrivals = runtime.shared->midi_arrivals();
  const std::stop_callback wake(stop, [&arrivals] {
    arrivals.fetch_add(1, std::memory_order_release);
    arrivals.notify_all();
  });
  auto deadline = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    const auto seen = arrivals.load(std::memory_order_acquire);
    // An event that arrives after `seen` was read changes the count, so the wait returns at once.
    if (forward_midi_once(*runtime.shared, log, send) == 0) arrivals.wait(seen, std::memory_order_acquire);
    deadline += MIDI_PERIOD;
    const auto now = std::chrono::steady_clock::now();
    // Moves to the first grid point after now: with a deadline of 10 ms and now at 15 ms, 5 / 2 +
    // 1 = 3 periods are added, giving 16 ms.
    if (deadline < now) deadline += ((now - deadline) / MIDI_PERIOD + 1) * MIDI_PERIOD;
    std::this_thread::sleep_until(deadline);
  }
}

std::string joined(const std::vector<std::string>& origins) {
  std::string text;
  for (const auto& origin : origins) text += (text.empty() ? "" : ", ") + origin;
  return text;
}

}  // namespace

// The initializers after the first two read the member options, since the parameter has been moved
// from, so options must stay declared before them. A count of zero becomes one: a pool without
// threads would never run its work.
Server::Runtime::Runtime(std::shared_ptr<state::Shared> shared_state, ServeOptions serve_options)
    : shared(std::move(shared_state)),
      options(std::move(serve_options)),
      upload_slots(io, options.upload_slots == 0 ? 1 : options.upload_slots),
      large_texts(io, options.large_text_slots == 0 ? 1 : options.large_text_slots),
      blocking(options.blocking_threads == 0 ? 1 : options.blocking_threads) {
  // Calling an empty std::function throws, so the default is filled in once here.
  if (!options.soundfont_upload) {
    options.soundfont_upload = [](state::Shared& shared, std::vector<std::uint8_t> bytes) {
      shared.upload_sound_font(std::move(bytes));
    };
  }
}

// Queues the work and returns without running it. Work that has not begun when the destructor
// stops the pool is dropped.
void Server::Runtime::post_blocking(std::function<void()> work) {
  // An exception ends the work, never the pool thread (and with it the engine).
  asio::post(blocking, [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& error) {
      harmalux::log::failure("server", "work off the server's threads failed: {}", error.what());
    } catch (...) {
      harmalux::log::failure("server", "work off the server's threads failed");
    }
  });
}

void Server::Runtime::broadcast(std::string text) {
  broadcasts.send(std::make_shared<const std::string>(std::move(text)));
}

// Keeps the first text; later failures do not replace it. It is set under the mutex so that wait()
// cannot miss it between its check and its sleep.
void Server::Runtime::fail(std::string text) {
  {
    const std::scoped_lock lock(failure_mutex);
    if (!failure) failure = std::move(text);
  }
  failed.notify_all();
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(state::Engine engine, ServeOptions options) {
  auto runtime = std::make_unique<Runtime>(engine.shared, std::move(options));
  tcp::acceptor acceptor(runtime->io);
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), engine.port);
  if (acceptor.open(endpoint.protocol(), error); !error) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    acceptor.bind(endpoint, error);
  }
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(error.message());
  // Asked of the socket, because a requested port of 0 is replaced by the one the system picked.
  runtime->port = acceptor.local_endpoint().port();

  // The Runtime stays at its heap address when the unique_ptr moves into the Server, so the tasks
  // and threads may keep this reference.
  Runtime& rt = *runtime;
  state::Post blocking = [&rt](std::function<void()> work) { rt.post_blocking(std::move(work)); };
  Publisher publisher(engine.shared, std::move(engine.telemetry), std::move(engine.retired), std::move(engine.problems),
                      std::move(blocking));
  asio::co_spawn(rt.io, publish(rt, std::move(publisher)), asio::detached);
  rt.midi_forwarding = std::jthread([&rt](const std::stop_token& stop) { forward_midi(rt, stop); });
  harmalux::log::status("server", "ws://127.0.0.1:{} · allowed origins: {}", rt.port, joined(rt.shared->allowed_origins()));
  asio::co_spawn(rt.io, accept_pages(rt, std::move(acceptor)), asio::detached);

  // Started after the coroutines are spawned: run() returns when the context has no work, and the
  // publishing loop always leaves it some.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, rt.options.io_threads); ++i) {
    rt.threads.emplace_back([&rt] {
      harmalux::set_thread_name("engine-server");
      rt.io.run();
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(runtime)));
}

Server::Server(std::unique_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

// Producers end before the pool they post to: first MIDI, then the I/O threads, whose ticks queue
// rebuilds. Joining the pool lets work already running finish while the Runtime still exists.
Server::~Server() {
  runtime_->midi_forwarding.request_stop();
  if (runtime_->midi_forwarding.joinable()) runtime_->midi_forwarding.join();
  runtime_->io.stop();
  for (auto& thread : runtime_->threads) thread.join();
  runtime_->blocking.stop();
  runtime_->blocking.join();
}

std::uint16_t Server::port() const { return runtime_->port; }

// The predicate is checked before sleeping, so a failure that came earlier returns at once. The
// text is copied and stays set for later calls.
std::string Server::wait() {
  std::unique_lock lock(runtime_->failure_mutex);
  runtime_->failed.wait(lock, [this] { return runtime_->failure.has_value(); });
  return *runtime_->failure;
}

// On return the Server is destroyed, which joins its threads.
std::string serve(state::Engine engine, ServeOptions options) {
  auto server = Server::start(std::move(engine), std::move(options));
  if (!server) return server.error();
  return (*server)->wait();
}

}  // namespace native_engine::server
