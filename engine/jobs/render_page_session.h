#pragma once
// One open render page: the hidden browser on the site's render page, and the page's WebSocket
// connection back to the engine on a port opened for this one job. The page streams the job's
// results through it as page messages: JSON text messages that name their kind in "type", and
// binary messages whose meaning the text messages before them give.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_record.h"

namespace native_engine::jobs {

// How long the engine waits for the page; tests shorten it.
struct SessionTiming {
  std::chrono::milliseconds connect_deadline{std::chrono::seconds(180)};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(120)};
};

// A whole message from the page. Ping and pong are answered below and never reach a job; a closing
// frame arrives as `close`.
struct PageMessage {
  enum class Kind { text, binary, close };
  Kind kind = Kind::close;
  std::vector<std::uint8_t> bytes;

  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

class PageSession {
 public:
  // Starts the browser on the render URL with its profile in the job's folder and waits for the
  // page to connect. Only a page of the render URL's own origin is let in.
  static std::expected<PageSession, std::string> open(const std::filesystem::path& browser, std::string_view render_url,
                                                      const std::filesystem::path& job_folder,
                                                      const SessionTiming& timing = {});

  PageSession(PageSession&&) noexcept;
  PageSession& operator=(PageSession&&) = delete;
  ~PageSession();  // closes the connection, then ends the browser

  // The next whole message; `waiting_for` says in failure texts what the job was waiting for.
  std::expected<PageMessage, std::string> next(std::string_view waiting_for);

  struct Impl;

 private:
  explicit PageSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A text message read: its type (empty when it names none) and the whole JSON value.
struct PageText {
  std::string type;
  harmalux::json::Document value;
};

// Fails with "the render page sent nonsense ({})" or, for an "error" message, "the render page
// failed: {}".
std::expected<PageText, std::string> page_text(std::string_view text);

// scheme://host[:port] of an address, in the form a browser sends as Origin: lower case, without a
// default port. Empty when the address has no "://".
std::string origin_of(std::string_view url);

// The video's format as the page announces it in its "start" message.
struct StartHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  std::uint64_t frames = 0;  // how many frames the page will send, 0 when it does not say
  bool audio = false;        // a mix comes before the frames
};
harmalux::json::Outcome read_into(const harmalux::json::Value& value, StartHeader& header);

}  // namespace native_engine::jobs
