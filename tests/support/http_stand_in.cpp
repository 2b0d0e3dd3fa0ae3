/*
 * Runs a small blocking HTTP server on a loopback port. The constructor sets up TLS if asked,
 * binds and listens, then starts a thread that accepts connections and gives each its own thread,
 * which reads a request, records it, asks the handler and writes the reply. One mutex guards the
 * handler, the recorded requests, the connection threads and the open descriptors. The destructor
 * shuts the sockets down to wake blocked threads and joins them before that state is destroyed.
 */
#include "http_stand_in.h"

#include <sys/socket.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fixture_tools.h"

namespace harmalux::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<TestCertificate> TestCertificate::make(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestCertificate made{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = dir.string();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  {
    // The inner block closes the stream, so the text is written out before openssl reads it
    // through -extfile.
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  }
  // Each command needs files from the ones before it: the CA, then the server's key and request,
  // then the signature. The chain stops at the first failure.
  const bool ok =
      run_tool("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
               "/ca.pem -days 2 -subj /CN=Harmalux-Test-CA -addext basicConstraints=critical,CA:TRUE -addext "
               "keyUsage=critical,keyCertSign,cRLSign") &&
      run_tool("openssl req " + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1") &&
      run_tool("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -days 2 -out " + d + "/server.pem -extfile " + d + "/server.ext");
  if (!ok) return std::nullopt;
  return made;
}

struct HttpStandIn::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  std::thread accepting;

  mutable std::mutex mutex;
  Handler handler;
  std::vector<HttpRequest> requests;
  std::vector<std::thread> connections;
  std::vector<int> open_fds;

  template <class Stream>
  void serve(Stream& stream) {
    // The buffer outlives each pass because a read may take in the start of the next request on
    // the same connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Beast's default limit for a request body would turn a large upload into a read error.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      const auto& req = parser.get();
      HttpRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header that occurs twice keeps its last value.
        seen.headers[name] = std::string(field.value());
      }
      // The handler is copied under the lock but called outside it, so a slow one does not hold up
      // other connections and it may itself call requests() or set_handler() without a deadlock.
      Handler current;
      {
        std::scoped_lock hold(mutex);
        requests.push_back(seen);
        current = handler;
      }
      const HttpReply reply = current(seen);
      if (reply.drop) return;
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = reply.body;
      if (reply.chunked) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      res.keep_alive(req.keep_alive());
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  // Must run before the socket is closed: once closed, the number can be reused, and the
  // destructor would shut down some other descriptor.
  void forget(int fd) {
    std::scoped_lock hold(mutex);
    std::erase(open_fds, fd);
  }

  void connection(tcp::socket socket) {
    // Read before the socket is moved into the TLS stream or closed.
    const int fd = socket.native_handle();
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      beast::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serve(stream);
      forget(fd);
      stream.lowest_layer().close(ec);
    } else {
      serve(socket);
      forget(fd);
      beast::error_code ec;
      socket.close(ec);
    }
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // Checked before the error, since the destructor's shutdown makes accept fail and a plain
      // retry would loop forever.
      if (stopping) return;
      if (ec) continue;
      std::scoped_lock hold(mutex);
      open_fds.push_back(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable { connection(std::move(s)); });
    }
  }
};

HttpStandIn::HttpStandIn(Handler handler, const std::optional<TestCertificate>& tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certificate.string());
    impl_->tls->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port; the real one is read back after binding.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accepting = std::thread([this] { impl_->accept_loop(); });
}

HttpStandIn::~HttpStandIn() {
  // The flag is set before the shutdown that wakes accept. Joining the accepting thread first
  // means no connection can be added while the rest are collected.
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accepting.join();
  std::vector<std::thread> connections;
  {
    std::scoped_lock hold(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    connections = std::move(impl_->connections);
  }
  // Joined without the lock, because each connection thread takes it in forget() before it ends.
  for (auto& t : connections) t.join();
}

std::string HttpStandIn::base() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<HttpRequest> HttpStandIn::requests() const {
  std::scoped_lock hold(impl_->mutex);
  return impl_->requests;
}

void HttpStandIn::clear() {
  std::scoped_lock hold(impl_->mutex);
  impl_->requests.clear();
}

void HttpStandIn::set_handler(Handler handler) {
  std::scoped_lock hold(impl_->mutex);
  impl_->handler = std::move(handler);
}

}  // namespace harmalux::testing
