// The only translation unit that speaks WebSocket for jobs: Beast stays here.
#include "engine/jobs/render_page_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

  enum class Handshake { connected, refused };
  // The WebSocket handshake on an accepted connection; a peer that is not the render page (another
  // origin, or none) is answered 403 and the wait goes on.
  std::expected<Handshake, std::string> handshake(int fd, const std::string& page_origin);
};

std::expected<PageSession::Impl::Handshake, std::string> PageSession::Impl::handshake(int fd,
                                                                                     const std::string& page_origin) {
  auto failure = [](const beast::error_code& error) {
    return std::unexpected(fmt::format("the render page could not connect ({})", error.message()));
  };
  beast::tcp_stream stream(context);
  beast::error_code error;
  stream.socket().assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return failure(error);
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  stream.expires_after(read_timeout);
  http::async_read(stream, buffer, request, [&](beast::error_code e, std::size_t) { error = e; });
  run_one(context);
  if (error) return failure(error);

  const auto origin = request.find(http::field::origin);
  if (origin == request.end() || origin->value() != page_origin) {
    http::response<http::string_body> refusal(http::status::forbidden, request.version());
    refusal.set(http::field::content_type, "text/plain");
    refusal.body() = "Only the render page may connect";
    refusal.keep_alive(false);
    refusal.prepare_payload();
    http::async_write(stream, refusal, [](beast::error_code, std::size_t) {});
    run_one(context);
    return Handshake::refused;
  }

  socket.emplace(std::move(stream));
  // A whole mix arrives as one message: no limit on its size.
  socket->read_message_max(0);
  beast::get_lowest_layer(*socket).expires_after(read_timeout);
  socket->async_accept(request, [&](beast::error_code e) { error = e; });
  run_one(context);
  if (error) {
    socket.reset();
    return failure(error);
  }
  return Handshake::connected;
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
  const int fd = listener->socket.fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(system_text());

  const std::string page_origin = origin_of(render_url);
  const auto deadline = std::chrono::steady_clock::now() + timing.connect_deadline;
  while (true) {
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      auto shaken = impl->handshake(connection, page_origin);
      if (!shaken) return std::unexpected(shaken.error());
      if (*shaken == Impl::Handshake::connected) break;
      continue;  // someone else knocked: keep waiting for the page
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(fmt::format("the render page could not connect ({})", system_text()));
    }
    if (impl->browser.has_exited()) return std::unexpected(std::string("the hidden browser closed before the render started"));
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(std::string("the render page did not start (the project may not load in the hidden browser)"));
    }
    std::this_thread::sleep_for(timing.poll);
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
