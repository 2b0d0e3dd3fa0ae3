#pragma once
// The HTTP client jobs use, over libcurl: http and https only, time-outs, the server's certificate
// checked against the system's roots plus the test CA that HARMALUX_CA_FILE may name. One agent
// keeps its connections between requests; it is used on one thread at a time.
//
// Addresses may be signed and so are secrets: no text made here holds one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/jobs/file_handle.h"

namespace native_engine::jobs {

struct HttpSettings {
  std::chrono::milliseconds whole_request{std::chrono::seconds(1800)};
  std::optional<std::chrono::milliseconds> connect;  // none: the client's default
  std::optional<std::string> user_agent;
  bool https_only = false;
  bool follow_redirects = false;
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // empty unless the caller keeps it
};

// What becomes of an answer's body: thrown away as it arrives, or kept up to ANSWER_CAP bytes. A
// kept body past the cap fails the request with "the answer is larger than 1 MiB".
enum class Body { discard, keep };
inline constexpr std::size_t ANSWER_CAP = std::size_t{1} << 20;

// Receives a GET's body as it arrives: first the status and the length the answer announced, then
// the pieces. A false answer from either stops the transfer.
struct BodySink {
  std::function<bool(long status, std::optional<std::uint64_t> length)> begin;
  std::function<bool(std::span<const std::uint8_t> piece)> piece;
};

// What became of a streamed GET: the status, or why it got none or broke off.
struct StreamEnd {
  long status = 0;
  bool began = false;  // the body had started arriving, or the sink was asked to begin
  std::string error;   // empty when the transfer ran to its end
};

class HttpAgent {
 public:
  explicit HttpAgent(HttpSettings settings);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // The failure text is the client's description of why no answer came. An exception thrown
  // while the answer arrives (a sink's, or memory running out) ends the transfer and is thrown
  // again from here.
  std::expected<HttpAnswer, std::string> get(std::string_view url, Body use);
  std::expected<HttpAnswer, std::string> post_json(std::string_view url, std::string_view body, Body use);
  // The file's bytes as they are read from disk, with the content type; the answer's body is
  // thrown away.
  std::expected<HttpAnswer, std::string> put_file(std::string_view url, FileHandle& file, std::uint64_t size,
                                                  std::string_view content_type);
  // Bytes from memory, without a content type; the answer's body is thrown away.
  std::expected<HttpAnswer, std::string> put_bytes(std::string_view url, std::span<const std::uint8_t> bytes);
  StreamEnd get_stream(std::string_view url, const BodySink& sink);

 private:
  struct Transfer;
  std::expected<HttpAnswer, std::string> perform(Transfer& transfer);

  HttpSettings settings_;
  void* handle_;
};

// A storage address carries the file and its own signature: https, or plain http only to a local
// host (a development stand-in), as the client reads the address.
bool is_safe_storage_address(std::string_view url);
inline constexpr std::string_view UNSAFE_STORAGE = "storage must be reached over https";

// Whether the status is 200 to 299.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace native_engine::jobs
