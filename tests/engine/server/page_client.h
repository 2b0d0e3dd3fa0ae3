#pragma once
// A page as the server sees it: a real WebSocket client over loopback with a read time limit, and
// the engine it talks to, started on the fake device layer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/server/server.h"
#include "platform/audio/fake_host.h"
#include "tests/support/wait_until.h"

namespace native_engine::server::testing {

struct Frame {
  bool text = true;
  std::string data;
};

class PageClient {
 public:
  struct Impl;
  // Connects and upgrades with this Origin (none: no header); gives none when refused.
  static std::unique_ptr<PageClient> connect(std::uint16_t port, std::optional<std::string> origin,
                                             std::optional<std::string> user_agent = std::nullopt);
  ~PageClient();

  void send_text(const std::string& text);
  void send_binary(const std::vector<std::uint8_t>& bytes);
  // One frame of a text message sent in parts; the message ends with the part marked last.
  void send_text_part(const std::string& text, bool last);
  void ping(const std::string& payload);
  // Pongs read so far (reading goes on past them).
  int pongs() const;
  // The next frame, or none after the time limit or when the connection ended. Without a limit the
  // frame is one that must come: only a hang ends the wait.
  std::optional<Frame> read(std::chrono::milliseconds limit = harmalux::testing::HANG_LIMIT);
  // Frames until one of this "type" comes (its text), skipping others.
  std::optional<std::string> read_type(std::string_view type,
                                       std::chrono::milliseconds limit = harmalux::testing::HANG_LIMIT);
  void close();

 private:
  explicit PageClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A raw HTTP exchange: what the server answers an upgrade request with this origin header line.
std::string raw_upgrade(std::uint16_t port, const std::string& origin_line);

// Connects and sends nothing; what the server sends before it closes the connection.
std::string raw_upgrade_silent(std::uint16_t port);

// The "type" of a JSON text message.
std::string type_of(const std::string& text);

}  // namespace native_engine::server::testing
