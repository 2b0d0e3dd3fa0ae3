// The only translation unit that speaks WebSocket for jobs: Beast stays here.
#include "engine/jobs/render_page_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <cctype>
#include <cerrno>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "engine/jobs/file_handle.h"
#include "engine/jobs/render_page_browser.h"

namespace native_engine::jobs {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Socket = websocket::stream<beast::tcp_stream>;

// How much of a message one read takes at most.
constexpr std::size_t READ_PIECE = std::size_t{1} << 20;

// Runs the context until the one operation started on it has finished.
void run_one(net::io_context& context) {
  context.restart();
  context.run();
}

struct Listener {
  FileHandle socket;
  std::uint16_t port = 0;
};

std::expected<Listener, std::string> listen_on_loopback() {
  // Close-on-exec: the browser started next must not hold the engine's listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("no local port for the render ({})", system_text()));
  Listener listener{FileHandle(fd), 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    return std::unexpected(fmt::format("no local port for the render ({})", system_text()));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::unexpected(system_text());
  listener.port = ntohs(address.sin_port);
  return listener;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

struct PageSession::Impl {
  // Declared first so that it goes last: the connection closes before the browser ends.
  Browser browser;
  net::io_context context;
  std::optional<Socket> socket;
  std::chrono::milliseconds read_timeout;

  Impl(Browser started, std::chrono::milliseconds timeout) : browser(std::move(started)), read_timeout(timeout) {}
  ~Impl() {
    if (!socket) return;
    // The TCP connection goes without a closing handshake: the page has nothing more to say.
    beast::error_code ignored;
    beast::get_lowest_layer(*socket).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*socket).socket().close(ignored);
  }

  // Accepts peers on the listener until the render page's handshake succeeds, the browser exits or
  // the deadline passes.
  std::expected<void, std::string> wait_for_page(FileHandle listener, const std::string& page_origin,
                                                 const SessionTiming& timing);
};

namespace {

// Local peers that are not yet the page may knock at once; beyond this many the oldest goes.
constexpr std::size_t MOST_KNOCKS = 16;

// One peer's handshake while the engine waits for the page.
struct Knock {
  explicit Knock(tcp::socket peer) : stream(std::move(peer)) {}
  beast::tcp_stream stream;
  std::optional<Socket> websocket;  // once the request has come from the page's origin
  beast::flat_buffer buffer;
  http::request<http::string_body> request;

  void close() {
    beast::error_code ignored;
    if (websocket) {
      beast::get_lowest_layer(*websocket).socket().close(ignored);
    } else {
      stream.socket().close(ignored);
    }
  }
};

bool passing_accept_error(const beast::error_code& error) {
  return error == net::error::connection_aborted || error == net::error::try_again ||
         error == net::error::would_block || error == net::error::interrupted;
}

}  // namespace

std::expected<void, std::string> PageSession::Impl::wait_for_page(FileHandle listener, const std::string& page_origin,
                                                                   const SessionTiming& timing) {
  beast::error_code error;
  tcp::acceptor acceptor(context);
  acceptor.assign(tcp::v4(), listener.fd(), error);
  if (error) return std::unexpected(error.message());
  (void)listener.release();
  const auto deadline = std::chrono::steady_clock::now() + timing.connect_deadline;
  std::optional<std::string> failure;
  std::deque<std::weak_ptr<Knock>> knocks;
  net::steady_timer watch(context);
  bool settled = false;

  // Everything still open goes: the listener, the watch and every other peer.
  const auto settle = [&] {
    settled = true;
    acceptor.close(error);
    watch.cancel();
    for (const auto& weak : knocks) {
      if (const auto knock = weak.lock()) knock->close();
    }
  };
  const auto refuse = [&](const std::shared_ptr<Knock>& knock) {
    // A peer that is not the render page (another origin, none, or no WebSocket request at all) is
    // turned away, and the wait goes on.
    auto refusal = std::make_shared<http::response<http::string_body>>(http::status::forbidden, knock->request.version());
    refusal->set(http::field::content_type, "text/plain");
    refusal->body() = "Only the render page may connect";
    refusal->keep_alive(false);
    refusal->prepare_payload();
    http::async_write(knock->stream, *refusal, [knock, refusal](beast::error_code, std::size_t) { knock->close(); });
  };
  const auto handshake = [&](const std::shared_ptr<Knock>& knock) {
    // Each read of a handshake lasts at most until the deadline: a silent peer holds nothing up.
    knock->stream.expires_at(deadline);
    http::async_read(knock->stream, knock->buffer, knock->request, [&, knock](beast::error_code e, std::size_t) {
      if (settled) return;
      if (e) return knock->close();
      const auto origin = knock->request.find(http::field::origin);
      if (origin == knock->request.end() || origin->value() != page_origin) return refuse(knock);
      knock->websocket.emplace(std::move(knock->stream));
      // A whole mix arrives as one message: no limit on its size.
      knock->websocket->read_message_max(0);
      knock->websocket->async_accept(knock->request, [&, knock](beast::error_code accepted) {
        if (settled) return;
        if (accepted) return knock->close();
        socket.emplace(std::move(*knock->websocket));
        knock->websocket.reset();
        beast::get_lowest_layer(*socket).expires_never();
        settle();
      });
    });
  };
  std::function<void()> accept_next = [&] {
    acceptor.async_accept([&](beast::error_code e, tcp::socket peer) {
      if (settled) return;
      if (e && !passing_accept_error(e)) {
        failure = fmt::format("the render page could not connect ({})", e.message());
        return settle();
      }
      if (!e) {
        std::erase_if(knocks, [](const std::weak_ptr<Knock>& k) { return k.expired(); });
        if (knocks.size() >= MOST_KNOCKS) {
          if (const auto oldest = knocks.front().lock()) oldest->close();
          knocks.pop_front();
        }
        auto knock = std::make_shared<Knock>(std::move(peer));
        knocks.push_back(knock);
        handshake(knock);
      }
      accept_next();
    });
  };
  std::function<void()> look = [&] {
    if (settled) return;
    if (browser.has_exited()) {
      failure = "the hidden browser closed before the render started";
      return settle();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      failure = "the render page did not start (the project may not load in the hidden browser)";
      return settle();
    }
    watch.expires_after(timing.poll);
    watch.async_wait([&](beast::error_code e) {
      if (!e) look();
    });
  };
  accept_next();
  look();
  run_one(context);
  if (failure) return std::unexpected(*failure);
  if (!socket) return std::unexpected(std::string("the render page did not start (the project may not load in the hidden browser)"));
  return {};
}

PageSession::PageSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PageSession::PageSession(PageSession&&) noexcept = default;
PageSession::~PageSession() = default;

std::expected<PageSession, std::string> PageSession::open(const std::filesystem::path& browser,
                                                          std::string_view render_url,
                                                          const std::filesystem::path& job_folder,
                                                          const SessionTiming& timing) {
  auto listener = listen_on_loopback();
  if (!listener) return std::unexpected(listener.error());
  auto started = Browser::start(browser, browser_arguments(job_folder, page_address(render_url, listener->port)));
  if (!started) return std::unexpected(fmt::format("the hidden browser did not start ({})", started.error()));
  // From here on every early return drops the browser, which ends it.
  auto impl = std::make_unique<Impl>(std::move(*started), timing.read_timeout);
  if (auto waited = impl->wait_for_page(std::move(listener->socket), origin_of(render_url), timing); !waited) {
    return std::unexpected(waited.error());
  }
  return PageSession(std::move(impl));
}

std::expected<PageMessage, std::string> PageSession::next(std::string_view waiting_for) {
  PageMessage message;
  auto buffer = net::dynamic_buffer(message.bytes);
  Socket& socket = *impl_->socket;
  beast::error_code error;
  // The time-out is for the page's silence, not for the length of a message: each piece that
  // arrives gives the page the whole time again.
  do {
    beast::get_lowest_layer(socket).expires_after(impl_->read_timeout);
    socket.async_read_some(buffer, READ_PIECE, [&](beast::error_code e, std::size_t) { error = e; });
    run_one(impl_->context);
  } while (!error && !socket.is_message_done());
  if (error == websocket::error::closed) return message;
  if (error == beast::error::timeout) {
    return std::unexpected(fmt::format("the render page stopped sending after {}", waiting_for));
  }
  if (error) {
    return std::unexpected(
        fmt::format("the render page closed the stream after {} ({})", waiting_for, error.message()));
  }
  message.kind = socket.got_text() ? PageMessage::Kind::text : PageMessage::Kind::binary;
  return message;
}

std::expected<PageText, std::string> page_text(std::string_view text) {
  auto document = harmalux::json::parse(text);
  if (!document) {
    return std::unexpected(
        fmt::format("the render page sent nonsense ({})", harmalux::json::describe(text, document.error())));
  }
  std::string type;
  const harmalux::json::Value* found =
      document->kind() == harmalux::json::Kind::Object ? document->find("type") : nullptr;
  if (found && found->kind() == harmalux::json::Kind::String) type = std::string(found->as_string());
  if (type == "error") {
    const harmalux::json::Value* reason = document->find("error");
    return std::unexpected(fmt::format("the render page failed: {}", reason && reason->kind() == harmalux::json::Kind::String
                                                                         ? reason->as_string()
                                                                         : std::string_view("no reason given")));
  }
  return PageText{std::move(type), std::move(*document)};
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string scheme = lower(url.substr(0, scheme_end));
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host = lower(authority);
  const auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    const std::string_view port = std::string_view(host).substr(colon + 1);
    if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443")) host.resize(colon);
  }
  return scheme + "://" + host;
}

harmalux::json::Outcome read_into(const harmalux::json::Value& value, StartHeader& header) {
  using harmalux::json::field;
  constexpr auto D = harmalux::json::Presence::defaulted;
  static constexpr std::array FIELDS{
      field<&StartHeader::width>("width"),
      field<&StartHeader::height>("height"),
      field<&StartHeader::fps>("fps"),
      field<&StartHeader::frames>("frames", D),
      field<&StartHeader::audio>("audio", D),
  };
  return harmalux::json::read_record(value, header, "struct StartHeader", FIELDS);
}

}  // namespace native_engine::jobs
