#pragma once
// The engine's WebSocket server on 127.0.0.1: pages connect, pass the origin check and then talk to
// the engine. This header stays free of the network library, so that the app shell and tests can
// include it cheaply.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/state/engine.h"

namespace native_engine::server {

// Hands a page's SoundFont file to the installer (on the blocking pool).
using SoundFontUpload = std::function<void(state::Shared&, std::vector<std::uint8_t>)>;

struct ServeOptions {
  std::size_t io_threads = 2;
  std::size_t blocking_threads = 8;
  // A client that connects and never completes its upgrade request is dropped after this long.
  std::chrono::milliseconds handshake_limit{30'000};
  // Uploads decoding or installing at once; a page's next frame waits for a free slot.
  std::size_t upload_slots = 4;
  // Text messages over a megabyte read and parsed at once; a page's next frame waits for a slot.
  std::size_t large_text_slots = 2;
  // Empty: the engine's own SoundFont installation.
  SoundFontUpload soundfont_upload;
  // The largest SoundFont taken, below the 256 MiB message limit: a bank is held several times over
  // while it is parsed and converted.
  std::size_t soundfont_bytes = std::size_t{192} << 20;
};

class Server {
 public:
  // Binds 127.0.0.1 at the engine's port (0 takes a free one), starts publishing and MIDI
  // forwarding, prints the listen line and accepts pages. The bind error's text on failure.
  static std::expected<std::unique_ptr<Server>, std::string> start(state::Engine engine, ServeOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Blocks until the server stops accepting for good; the accept error's text.
  std::string wait();

  struct Runtime;

 private:
  explicit Server(std::unique_ptr<Runtime> runtime);
  std::unique_ptr<Runtime> runtime_;
};

// Serves until serving fails and gives the failure's text (the app shell's "engine-server" thread).
std::string serve(state::Engine engine, ServeOptions options = {});

}  // namespace native_engine::server
