/*
 * Makes HTTP requests through one libcurl handle per agent, reused so that connections can stay
 * open. Each request method resets the handle with fresh, puts a Transfer on its own stack, sets
 * what is particular to it and calls perform, which adds the common options and runs the request.
 * libcurl hands headers, body pieces and upload reads to the Transfer's static callbacks, which
 * collect the body, feed a sink or supply bytes. Since handle and options are shared state, one
 * agent serves one request at a time.
 */
#include "engine/jobs/http_agent.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "engine/settings/origin_rules.h"

namespace native_engine::jobs {
namespace {

// libcurl's global setup, run by the static in new_handle: once per process, before the first
// handle, even when several threads arrive together.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

CURL* new_handle() {
  static const CurlGlobal once;
  return curl_easy_init();
}

// Adds the test CA to the roots the connection already trusts.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void*) {
  const char* file = std::getenv("HARMALUX_CA_FILE");
  if (file && *file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store) X509_STORE_load_file(store, file);
  }
  // Success whatever happened above: with the variable unset or the file unreadable, the handshake
  // goes on with the roots it already has.
  return CURLE_OK;
}

// "content-length" as an unsigned decimal number above 0; anything else is no known length.
std::optional<std::uint64_t> read_length(std::string_view value) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  // Nineteen digits at most reach 9,999,999,999,999,999,999, which still fits in 64 bits, so the
  // sum below can't overflow.
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // A zero would become a divisor when a download works out its progress.
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

// The state of one request. libcurl holds its address while the request runs, so it must stay in
// place until perform returns.
struct HttpAgent::Transfer {
  CURL* curl = nullptr;
  Body use = Body::discard;  // when no sink takes the body
  std::string body;
  bool too_large = false;
  std::exception_ptr thrown;  // never let through libcurl's own frames
  const BodySink* sink = nullptr;
  std::optional<std::uint64_t> length;
  bool began = false;
  bool sink_stopped = false;
  // An upload comes from this file when set, otherwise from bytes.
  FileHandle* upload = nullptr;
  std::uint64_t upload_offset = 0;
  std::span<const std::uint8_t> bytes;
  std::string read_error;

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    // A new status line (after a redirect or an interim answer) starts a new set of headers.
    if (line.starts_with("HTTP/")) t.length.reset();
    constexpr std::string_view key = "content-length:";
    // The key is lowercase already, so only the received side is folded. "Content-Length:
    // 1024\r\n" leaves " 1024\r\n", which read_length trims to 1024.
    if (line.size() >= key.size() &&
        std::equal(key.begin(), key.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      t.length = read_length(line.substr(key.size()));
    }
    // Any other count would make libcurl abort the transfer.
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    try {
      return t.take(data, size * count);
    } catch (...) {
      // Kept here and rethrown by perform once libcurl has returned.
      t.thrown = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  std::size_t take(char* data, std::size_t n) {
    if (!sink) {
      if (use == Body::discard) return n;
      // Written as a subtraction so that it can't overflow; the body never exceeds the cap. With
      // 10 bytes of room left, a piece of 11 is refused whole.
      if (n > ANSWER_CAP - body.size()) {
        too_large = true;
        return CURL_WRITEFUNC_ERROR;
      }
      body.append(data, n);
      return n;
    }
    // The sink hears of the start with the first body piece, when the status and the length are
    // known.
    if (!began) {
      began = true;
      if (!sink->begin(status(), length)) {
        sink_stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (!sink->piece({reinterpret_cast<const std::uint8_t*>(data), n})) {
      sink_stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  // Fills libcurl's buffer with the next bytes to upload; returning 0 ends the body.
  static std::size_t on_read(char* into, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t room = size * count;
    if (t.upload) {
      // The offset is tracked here, so the upload starts at the file's beginning wherever its
      // descriptor stands.
      const ssize_t got = ::pread(t.upload->fd(), into, room, static_cast<off_t>(t.upload_offset));
      if (got < 0) {
        t.read_error = system_text();
        return CURL_READFUNC_ABORT;
      }
      t.upload_offset += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    // Ten bytes with room for 4 go out as 4, 4 and 2, and then 0 marks the end.
    const std::size_t n = std::min(room, t.bytes.size());
    std::memcpy(into, t.bytes.data(), n);
    t.bytes = t.bytes.subspan(n);
    return n;
  }
};

// The handle may come back null; each request method checks for that before using it.
HttpAgent::HttpAgent(HttpSettings settings) : settings_(std::move(settings)), handle_(new_handle()) {}

HttpAgent::~HttpAgent() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::expected<HttpAnswer, std::string> HttpAgent::perform(Transfer& t) {
  CURL* curl = t.curl;
  const char* protocols = settings_.https_only ? "https" : "http,https";
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects obey the same limit, so an https-only request can't be led on to plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, settings_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.whole_request.count()));
  // An unset option keeps libcurl's default, which fresh has just restored.
  if (settings_.connect) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect->count()));
  if (settings_.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, settings_.user_agent->c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Transfer::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Transfer::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  char details[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, details);
  const CURLcode code = curl_easy_perform(curl);
  // The buffer is a local array while the handle lives on, so the handle must let go of it before
  // this method returns.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // The order of these checks matters: an exception or an oversized answer also shows up as a
  // libcurl error, whose text would hide the real cause.
  if (t.thrown) std::rethrow_exception(t.thrown);
  if (t.too_large) return std::unexpected(std::string("the answer is larger than 1 MiB"));
  if (code != CURLE_OK) {
    if (!t.read_error.empty()) return std::unexpected(t.read_error);
    // curl's own words name the host at most, never the path or query that carry a signature.
    return std::unexpected(details[0] ? std::string(details) : std::string(curl_easy_strerror(code)));
  }
  // An HTTP error such as 404 arrives here too; judging the status is left to the caller.
  return HttpAnswer{t.status(), std::move(t.body)};
}

namespace {

// Owns a header list. libcurl keeps only the pointer, so the object must outlive the perform call
// that uses it.
class Headers {
 public:
  explicit Headers(std::initializer_list<std::string> lines) {
    for (const std::string& line : lines) list_ = curl_slist_append(list_, line.c_str());
  }
  ~Headers() { curl_slist_free_all(list_); }
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Must come before any other option of a request, since the reset would wipe it. libcurl copies
// the address, so the temporary string may go at once.
CURL* fresh(void* handle, std::string_view url) {
  CURL* curl = static_cast<CURL*>(handle);
  // Options go back to their defaults; the open connections stay.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, std::string(url).c_str());
  return curl;
}

std::unexpected<std::string> no_client() { return std::unexpected(std::string("the HTTP client could not start")); }

}  // namespace

std::expected<HttpAnswer, std::string> HttpAgent::get(std::string_view url, Body use) {
  if (!handle_) return no_client();
  Transfer t{fresh(handle_, url), use};
  return perform(t);
}

std::expected<HttpAnswer, std::string> HttpAgent::post_json(std::string_view url, std::string_view body, Body use) {
  if (!handle_) return no_client();
  Transfer t{fresh(handle_, url), use};
  const Headers headers{"Content-Type: application/json"};
  curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, headers.get());
  // The explicit size lets the body be a view without a terminating zero. libcurl does not copy
  // the body, so the view must stay valid until perform returns.
  curl_easy_setopt(t.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(t.curl, CURLOPT_POSTFIELDS, body.data());
  return perform(t);
}

std::expected<HttpAnswer, std::string> HttpAgent::put_file(std::string_view url, FileHandle& file, std::uint64_t size,
                                                           std::string_view content_type) {
  if (!handle_) return no_client();
  Transfer t{fresh(handle_, url)};
  t.upload = &file;
  // An "Expect:" line without a value removes that header, so libcurl doesn't wait for an interim
  // answer before sending the file.
  const Headers headers{fmt::format("Content-Type: {}", content_type), "Expect:"};
  curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(t.curl, CURLOPT_UPLOAD, 1L);
  // Announces the body's length to the server up front.
  curl_easy_setopt(t.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(t.curl, CURLOPT_READFUNCTION, Transfer::on_read);
  curl_easy_setopt(t.curl, CURLOPT_READDATA, &t);
  return perform(t);
}

std::expected<HttpAnswer, std::string> HttpAgent::put_bytes(std::string_view url, std::span<const std::uint8_t> bytes) {
  if (!handle_) return no_client();
  Transfer t{fresh(handle_, url)};
  // on_read shortens this view as it sends; the caller's span is untouched, but its bytes must
  // outlive the call.
  t.bytes = bytes;
  const Headers headers{"Expect:"};
  curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(t.curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(t.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  curl_easy_setopt(t.curl, CURLOPT_READFUNCTION, Transfer::on_read);
  curl_easy_setopt(t.curl, CURLOPT_READDATA, &t);
  return perform(t);
}

// Accepts https for any host and plain http only for a local one. With no flags set, libcurl's
// parser refuses an address without a scheme, and that counts as a no.
bool is_safe_storage_address(std::string_view url) {
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  const std::unique_ptr<CURLU, Free> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK) out = text;
    // The text belongs to libcurl and is freed after copying; a part that can't be read comes back
    // empty.
    curl_free(text);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  if (scheme == "https") return true;
  return scheme == "http" && settings::is_local_host(part(CURLUPART_HOST));
}

// Hands the body to the sink piece by piece instead of collecting it, so the answer cap does not
// apply.
StreamEnd HttpAgent::get_stream(std::string_view url, const BodySink& sink) {
  if (!handle_) return {0, false, no_client().error()};
  Transfer t{fresh(handle_, url)};
  t.sink = &sink;
  auto answer = perform(t);
  StreamEnd end{t.status(), t.began, answer ? std::string() : answer.error()};
  // Replaces libcurl's own write error, which would only say that a callback refused the data.
  if (t.sink_stopped) end.error = "stopped";
  // An empty body never reached the sink: let it see the start all the same.
  if (answer && !t.began) {
    end.began = true;
    // The sink can still refuse here, for instance a 404 with no body, and that is reported like a
    // stop midway.
    if (!sink.begin(end.status, t.length)) end.error = "stopped";
  }
  return end;
}

}  // namespace native_engine::jobs
