#pragma once
// A stand-in web server on 127.0.0.1 for tests of the engine's HTTP clients: plain or TLS, one
// thread per connection with keep-alive, every request recorded, answers from the test's handler.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harmalux::testing {

struct HttpRequest {
  std::string method;
  std::string target;                         // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;  // no content-length: the body goes in chunks
  bool drop = false;     // close the connection without an answer
};

// A CA and a server certificate for 127.0.0.1 that it signed, made with openssl in `dir`.
struct TestCertificate {
  std::filesystem::path ca;
  std::filesystem::path certificate;
  std::filesystem::path key;
  static std::optional<TestCertificate> make(const std::filesystem::path& dir);
};

class HttpStandIn {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit HttpStandIn(Handler handler, const std::optional<TestCertificate>& tls = std::nullopt);
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  // "http://127.0.0.1:{port}" or "https://...".
  std::string base() const;
  std::vector<HttpRequest> requests() const;
  void clear();
  void set_handler(Handler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace harmalux::testing
