// One page's connection: greeted with "hello", then its frames are handled one after another while
// a writer sends it every broadcast, its own queue and the answers to its requests.

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/log.h"
#include "engine/protocol/client_reader.h"
#include "engine/protocol/server_json.h"
#include "engine/server/frame_head.h"
#include "engine/server/receive_file.h"
#include "engine/server/texts.h"
#include "engine/server/websocket.h"

namespace native_engine::server {

namespace beast = boost::beast;

namespace {

using Message = protocol::ClientMessage;
using Reply = protocol::ServerMessage;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Texts beyond this many bytes wait for one of the few large-text slots.
constexpr std::size_t LARGE_TEXT_BYTES = std::size_t{1} << 20;
constexpr std::size_t SKIP_CHUNK_BYTES = std::size_t{1} << 16;

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A slot of a bounded channel, given back when the work that held it ends, however it ends.
class Slot {
 public:
  explicit Slot(Server::Runtime::Slots& slots) : slots_(slots) {}
  ~Slot() { slots_.try_receive([](boost::system::error_code) {}); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  Server::Runtime::Slots& slots_;
};

// The page's own queue: other tasks reach this page alone through the registry.
struct Inbox {
  std::mutex mutex;
  std::deque<std::string> texts;
  bool closed = false;
  std::function<void()> wake;
};

class InboxSender final : public connections::PageQueue {
 public:
  explicit InboxSender(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  ~InboxSender() override {
    const std::scoped_lock lock(inbox_->mutex);
    inbox_->closed = true;
  }
  bool push(std::string text) override {
    {
      const std::scoped_lock lock(inbox_->mutex);
      if (inbox_->closed) return false;
      inbox_->texts.push_back(std::move(text));
    }
    inbox_->wake();
    return true;
  }

 private:
  std::shared_ptr<Inbox> inbox_;
};

struct Outgoing {
  Text text;
  std::vector<std::uint8_t> binary;
  bool is_binary = false;
  bool answer = false;

  asio::const_buffer payload() const { return is_binary ? asio::buffer(binary) : asio::buffer(*text); }
};

// How far the writer got with what there is to send, without waiting.
enum class Sent {
  all,            // nothing is left to send
  layer_writing,  // the WebSocket layer is writing: the next frame waits for it
  socket_full,    // a frame is partly out: the rest waits for room in the socket
  yielded,        // more may follow, after other work had its turn
};

// Frames sent in one turn at most, so that one page's backlog does not hold a server thread.
constexpr int FRAMES_PER_TURN = 16;

// What one page's reader and writer share; both run on the connection's strand.
struct Session : std::enable_shared_from_this<Session> {
  Session(WebSocket socket, harmalux::Broadcast<Text>::Receiver receiver)
      : ws(std::move(socket)),
        flushed(ws.get_executor()),
        broadcasts(std::move(receiver)),
        random(std::random_device{}()) {
    boost::system::error_code ignored;
    tcp().non_blocking(true, ignored);
  }

  PageSocket& page_socket() { return ws.next_layer(); }
  PageSocket::Socket& tcp() { return ws.next_layer().next_layer(); }

  // From any thread: the writer looks at its sources again, after the work now under way. Wakes
  // are coalesced.
  static void wake_from_anywhere(const std::weak_ptr<Session>& weak) {
    if (const auto session = weak.lock(); session && !session->wake_posted.exchange(true)) {
      asio::defer(session->ws.get_executor(), [session] { session->look(); });
    }
  }

  // For a broadcast: on a server thread (the publisher's tick) the page's frames are written right
  // there, without a hop to another thread, unless the page's strand is busy elsewhere; from any
  // other thread as from anywhere.
  static void wake_for_broadcast(const std::weak_ptr<Session>& weak) {
    if (const auto session = weak.lock(); session && !session->wake_posted.exchange(true)) {
      asio::dispatch(session->ws.get_executor(), [session] { session->look(); });
    }
  }

  // On the strand: a waiting writer's frames are written here; the writer itself goes on only when
  // a frame must wait for room in the socket.
  void look() {
    wake_posted.store(false);
    if (!idle) return;  // the writer is under way: it looks again itself
    const Sent found = send_ready();
    if (found == Sent::all || found == Sent::layer_writing) return;
    woken_with = found;
    std::exchange(idle, nullptr)();
  }

  // On the strand, from inside another task: the waiting writer goes on after it.
  void wake_writer() {
    if (!idle) return;
    asio::post(ws.get_executor(), [writer = std::exchange(idle, nullptr)]() mutable { writer(); });
  }

  void answer(Outgoing out) {
    out.answer = true;
    ++answers_in_flight;
    answers.push_back(std::move(out));
    wake_from_anywhere(weak_from_this());
  }
  void answer_text(const Reply& reply) { answer({std::make_shared<const std::string>(protocol::json(reply))}); }

  // The next frame to send: answers first, then the broadcast channel or the own queue, the one
  // examined first chosen at random.
  std::optional<Outgoing> next() {
    if (!answers.empty()) {
      Outgoing out = std::move(answers.front());
      answers.pop_front();
      return out;
    }
    const bool broadcast_first = (random() & 1) != 0;
    for (int turn = 0; turn < 2; ++turn) {
      if (broadcast_first == (turn == 0)) {
        if (auto text = broadcasts.try_recv()) return Outgoing{std::move(*text)};
      } else if (auto text = from_inbox()) {
        return Outgoing{std::make_shared<const std::string>(std::move(*text))};
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> from_inbox() {
    if (!inbox) return std::nullopt;
    const std::scoped_lock lock(inbox->mutex);
    if (inbox->texts.empty()) return std::nullopt;
    std::string text = std::move(inbox->texts.front());
    inbox->texts.pop_front();
    return text;
  }

  // Writes frames straight to the socket while it takes them, each whole before the next begins.
  Sent send_ready() {
    for (int frames = 0; frames < FRAMES_PER_TURN; ++frames) {
      if (!current) {
        // After a closing frame nothing more may follow.
        if (closed || !ws.is_open()) return Sent::all;
        if (page_socket().layer_writing()) return Sent::layer_writing;
        current = next();
        if (!current) return Sent::all;
        head = frame_head(current->is_binary, current->payload().size());
        sent = 0;
        page_socket().hold();
      }
      boost::system::error_code error;
      sent += tcp().write_some(unsent(), error);
      if (error && error != asio::error::would_block) {
        frame_done();
        close();
        return Sent::all;
      }
      if (sent < head.size + current->payload().size()) return Sent::socket_full;
      frame_done();
    }
    return Sent::yielded;
  }

  // What is left of the current frame.
  std::array<asio::const_buffer, 2> unsent() const {
    const asio::const_buffer whole_head(head.bytes.data(), head.size);
    if (sent < head.size) return {whole_head + sent, current->payload()};
    return {asio::const_buffer(), current->payload() + (sent - head.size)};
  }

  // The current frame is out, or failed: the socket is free for the WebSocket layer again.
  void frame_done() {
    const bool was_answer = current->answer;
    current.reset();
    page_socket().release();
    if (was_answer && --answers_in_flight == 0) flushed.cancel();
  }

  // Ends the connection: a pending read or write fails at once.
  void close() {
    closed = true;
    boost::system::error_code ignored;
    tcp().close(ignored);
    wake_writer();
    flushed.cancel();
  }

  WebSocket ws;
  // The writer while it waits for something to send: it goes on when called.
  std::move_only_function<void()> idle;
  // What the wake that resumed the writer found.
  Sent woken_with = Sent::all;
  asio::steady_timer flushed;  // the reader waits here for its answers to go out
  harmalux::Broadcast<Text>::Receiver broadcasts;
  std::shared_ptr<Inbox> inbox;
  std::deque<Outgoing> answers;
  std::size_t answers_in_flight = 0;
  // The frame being written, its head and how many of its bytes are out.
  std::optional<Outgoing> current;
  FrameHead head;
  std::size_t sent = 0;
  std::atomic<bool> wake_posted{false};
  std::minstd_rand random;
  bool closed = false;
};

// A waiting writer holds its session, and the session holds the waiting writer: when the
// connection's task ends without closing (the server stops with the page still open), the writer
// is let go here so that neither is kept forever.
struct WriterRelease {
  std::shared_ptr<Session> session;
  ~WriterRelease() { session->idle = nullptr; }
};

// A write of the WebSocket layer waiting for the writer's frame holds the page's reader, and with
// it the session: a writer dropped with its frame unfinished (the server stops) lets it go.
struct WaitingWriteRelease {
  Session& session;
  ~WaitingWriteRelease() { session.page_socket().drop_waiting(); }
};

asio::awaitable<void> write_loop(std::shared_ptr<Session> session) {
  Session& s = *session;
  const WaitingWriteRelease release{s};
  Sent sent = s.send_ready();
  while (!s.closed) {
    if (sent == Sent::socket_full) {
      auto [error, written] = co_await asio::async_write(s.tcp(), s.unsent(), tuple);
      s.sent += written;
      s.frame_done();
      if (error) s.close();
      sent = s.send_ready();
    } else if (sent == Sent::yielded) {
      co_await asio::post(s.ws.get_executor(), asio::use_awaitable);
      sent = s.send_ready();
    } else {
      s.woken_with = Sent::all;
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [&s](auto writer) { s.idle = [writer = std::move(writer)]() mutable { std::move(writer)(); }; },
          asio::use_awaitable);
      sent = s.woken_with;
    }
  }
  // A frame cut off by the close lets a waiting write of the WebSocket layer go on (and fail).
  if (s.current) s.frame_done();
}

template <class Work>
using Result = std::invoke_result_t<Work>;

template <class Work>
asio::awaitable<Result<Work>> run_work(Work work) {
  co_return work();
}

// Runs work that may block on the blocking pool and resumes this page's task with its result. The
// work is a coroutine's parameter, never a coroutine lambda's capture, so that it lives in the frame.
template <class Work>
asio::awaitable<Result<Work>> on_pool(Server::Runtime& runtime, Work work) {
  co_return co_await asio::co_spawn(runtime.blocking.get_executor(), run_work(std::move(work)), asio::use_awaitable);
}

// Arms that wait on something slow: a scan, the main thread, a recording's end, a file.
bool runs_on_pool(const Message& message) {
  return state::blocks(message) || std::holds_alternative<Message::SetBuffer>(message.kind) ||
         std::holds_alternative<Message::SetExclusiveOutput>(message.kind) ||
         std::holds_alternative<Message::CloseInput>(message.kind);
}

// The dispatcher's work for the blocking pool, made outside any coroutine: GCC 12 mishandles
// lambdas that capture by move inside one.
std::function<state::Answer()> handling(state::Shared& shared, Message message) {
  auto held = std::make_shared<Message>(std::move(message));
  return [&shared, held] { return shared.handle(std::move(*held)); };
}

bool owner_only(const Message& message) {
  return std::holds_alternative<Message::ClearProject>(message.kind) ||
         std::holds_alternative<Message::SetMix>(message.kind) || std::holds_alternative<Message::Stop>(message.kind);
}

bool takes_ownership(const Message& message) {
  return std::holds_alternative<Message::SetProject>(message.kind) ||
         std::holds_alternative<Message::Play>(message.kind);
}

class Page {
 public:
  Page(Server::Runtime& runtime, std::shared_ptr<Session> session, connections::ConnectionHandle handle,
       std::string origin)
      : runtime_(runtime),
        shared_(*runtime.shared),
        session_(std::move(session)),
        handle_(std::move(handle)),
        origin_(std::move(origin)) {}

  asio::awaitable<void> read_loop() {
    Session& s = *session_;
    while (!s.closed) {
      std::vector<std::uint8_t> data;
      // The first megabyte at most: whether a text is an object, and whether it is large, is known
      // before the rest of the message is read.
      auto buffer = asio::dynamic_buffer(data);
      boost::system::error_code error;
      bool refused = false;
      do {
        auto [failed, bytes] = co_await s.ws.async_read_some(buffer, LARGE_TEXT_BYTES - data.size(), tuple);
        error = failed;
        refused = s.ws.got_text() && protocol::not_an_object(as_text(data)).has_value();
      } while (!error && !refused && !s.ws.is_message_done() && data.size() < LARGE_TEXT_BYTES);
      if (error) break;

      std::optional<Slot> large;
      if (s.ws.got_text() && !refused && !s.ws.is_message_done()) {
        // Large texts are read and parsed a few at a time, whichever pages send them.
        co_await runtime_.large_texts.async_send(boost::system::error_code{}, tuple);
        large.emplace(runtime_.large_texts);
      }
      if (!refused && !s.ws.is_message_done()) {
        if (auto [failed, bytes] = co_await s.ws.async_read(buffer, tuple); failed) break;
      }
      // Whatever the work throws ends as this frame's failure, never as the page's connection.
      try {
        if (s.ws.got_text()) {
          co_await text(as_text(data));
        } else {
          co_await binary(data);
        }
      } catch (const std::exception& failure) {
        failed_request(failure.what());
      } catch (...) {
        failed_request("an unknown failure");
      }
      large.reset();
      // The refused text's rest is read and dropped while its answer goes out.
      if (refused) {
        const bool skipped = co_await skip_message();
        if (!skipped) break;
      }
      while (s.answers_in_flight > 0 && !s.closed) {
        s.flushed.expires_at(asio::steady_timer::time_point::max());
        co_await s.flushed.async_wait(tuple);
      }
    }
  }

  // Reads the rest of the current message and keeps none of it; false when the socket failed.
  asio::awaitable<bool> skip_message() {
    Session& s = *session_;
    std::vector<std::uint8_t> scratch(SKIP_CHUNK_BYTES);
    while (!s.ws.is_message_done()) {
      auto [failed, bytes] = co_await s.ws.async_read_some(asio::buffer(scratch), tuple);
      if (failed) co_return false;
    }
    co_return true;
  }

  void failed_request(std::string_view what) {
    harmalux::log::failure("server", "a request of page {} failed: {}", handle_.id(), clean_for_log(what));
    session_->answer_text({Reply::Error{fmt::format("The engine could not do that: {}", what)}});
  }

  asio::awaitable<void> clean_up() {
    const std::uint64_t id = handle_.id();
    if (shared_.release_project(id)) {
      harmalux::log::status("server", "page {} went away: its project stops", id);
      (void)shared_.handle({Message::Stop{}});
      (void)shared_.handle({Message::ClearProject{}});
    }
    co_await on_pool(runtime_, [&shared = shared_, id] {
      shared.release_input(id);
      return true;
    });
    shared_.claim_midi(id, false);
  }

 private:
  // Owning arguments are taken by reference and moved into locals: GCC 12 mishandles coroutine
  // parameters that lambdas capture.
  asio::awaitable<void> binary(std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> data = std::move(frame);
    handle_.heard(false, false);
    // A free slot first, so that uploads in flight stay few however many frames pages send.
    co_await runtime_.upload_slots.async_send(boost::system::error_code{}, tuple);
    runtime_.post_blocking([&runtime = runtime_, data = std::move(data)]() mutable {
      const Slot held(runtime.upload_slots);
      receive_file(*runtime.shared, std::move(data), runtime.options.soundfont_upload, runtime.options.soundfont_bytes);
    });
  }

  asio::awaitable<void> text(std::string_view frame) {
    auto read = protocol::read_client_message(frame);
    handle_.heard(read && std::holds_alternative<Message::SetProject>(read->kind),
                  read && std::holds_alternative<Message::RunJob>(read->kind));
    if (!read) {
      const std::string answer = fmt::format("Not understood: {}", read.error());
      harmalux::log::failure("server", "{}", refusal_log_line(answer, frame));
      session_->answer_text({Reply::Error{answer}});
      co_return;
    }
    Message message = std::move(*read);
    const std::uint64_t id = handle_.id();
    if (auto* open = std::get_if<Message::OpenInput>(&message.kind)) {
      reply(shared_.input_request(id, std::optional<std::optional<std::string>>(std::move(open->device))));
    } else if (std::holds_alternative<Message::CloseInput>(message.kind)) {
      const state::Outcome closed =
          co_await on_pool(runtime_, [&shared = shared_, id] { return shared.input_request(id, std::nullopt); });
      reply(closed);
    } else if (std::holds_alternative<Message::ClaimMidi>(message.kind)) {
      shared_.claim_midi(id, true);
    } else if (std::holds_alternative<Message::ReleaseMidi>(message.kind)) {
      shared_.claim_midi(id, false);
    } else if (std::holds_alternative<Message::RecordStop>(message.kind)) {
      runtime_.post_blocking([shared = runtime_.shared] { shared->stop_recording(); });
    } else if (auto* fetch = std::get_if<Message::FetchTake>(&message.kind)) {
      fetch_take(fetch->id);
    } else if (auto* job = std::get_if<Message::RunJob>(&message.kind)) {
      run_job(std::move(*job->job));
    } else {
      co_await request(message);
    }
  }

  void fetch_take(const std::string& take) {
    if (auto frame = shared_.take_file(take)) {
      session_->answer({nullptr, std::move(*frame), true});
    } else {
      session_->answer_text({Reply::Error{fmt::format("No take {}", take)}});
    }
  }

  void run_job(jobs::JobTicket ticket) {
    if (auto refused = jobs::refusal(ticket, origin_)) {
      session_->answer_text({Reply::Job{ticket.id, "failed", std::move(*refused)}});
      return;
    }
    std::string job_id = ticket.id;
    shared_.start_job(std::move(ticket));
    session_->answer_text({Reply::Job{std::move(job_id), "accepted", std::nullopt}});
  }

  // Requests for the dispatcher, after the project owner's rules.
  asio::awaitable<void> request(Message& sent) {
    Message message = std::move(sent);
    const std::uint64_t id = handle_.id();
    if (owner_only(message)) {
      const std::uint64_t owner = shared_.owning_page();
      if (owner != 0 && owner != id) co_return;
    }
    if (takes_ownership(message)) {
      shared_.take_project(id);
    }
    // No co_await inside a conditional expression: GCC 12 destroys its temporaries twice there.
    state::Answer answer;
    if (runs_on_pool(message)) {
      answer = co_await on_pool(runtime_, handling(shared_, std::move(message)));
    } else {
      answer = shared_.handle(std::move(message));
    }
    if (!answer) {
      reply(std::unexpected(std::move(answer.error())));
    } else if (*answer) {
      runtime_.post_blocking([shared = runtime_.shared] { shared->rebuild_project(); });
    }
  }

  void reply(const state::Outcome& outcome) {
    if (!outcome) session_->answer_text({Reply::Error{outcome.error()}});
  }

  Server::Runtime& runtime_;
  state::Shared& shared_;
  std::shared_ptr<Session> session_;
  connections::ConnectionHandle handle_;
  std::string origin_;
};

}  // namespace

asio::awaitable<void> connection(Server::Runtime& runtime, asio::ip::tcp::socket socket) {
  std::optional<Upgraded> upgraded = co_await handshake(runtime, std::move(socket));
  if (!upgraded) co_return;
  state::Shared& shared = *runtime.shared;
  auto session = std::make_shared<Session>(std::move(upgraded->socket), runtime.broadcasts.subscribe());
  const WriterRelease release{session};
  connections::ConnectionHandle handle = shared.open_page(upgraded->origin, upgraded->user_agent);

  // The greeting goes out first, before anything else for this page.
  session->answers.push_back({std::make_shared<const std::string>(protocol::json(shared.hello()))});

  session->inbox = std::make_shared<Inbox>();
  const std::weak_ptr<Session> weak = session;
  session->page_socket().on_layer_written([weak] { Session::wake_from_anywhere(weak); });
  session->inbox->wake = [weak] { Session::wake_from_anywhere(weak); };
  session->broadcasts.on_send([weak] { Session::wake_for_broadcast(weak); });
  handle.attach(std::make_unique<InboxSender>(session->inbox));
  asio::co_spawn(session->ws.get_executor(), write_loop(session), asio::detached);

  Page page(runtime, session, std::move(handle), std::move(upgraded->origin));
  co_await page.read_loop();
  // The socket closes whatever the clean-up meets.
  try {
    co_await page.clean_up();
  } catch (const std::exception& failure) {
    harmalux::log::failure("server", "a page's clean-up failed: {}", clean_for_log(failure.what()));
  }
  session->close();
}

}  // namespace native_engine::server
