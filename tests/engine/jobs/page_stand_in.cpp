// Stands in for the hidden browser: started with the browser's arguments, it plays the render page
// that the script named by HARMALUX_STAND_IN_PAGE describes, over the WebSocket whose address the
// page's "ws=" parameter gives. Like a browser it stays up when the script ends, until it is killed.
//
// Script lines: "connect [ORIGIN|-]", "knock ORIGIN|-" (a connection that expects to be refused),
// "peer silent|garbage|scan" (another local program on the port: one that connects and stays
// silent, one that sends what is no HTTP and stays, one that connects and leaves at once),
// "text JSON", "binary BYTES", "file PATH" (its bytes as one binary message), "trickle PIECES MS", "frames COUNT WIDTH HEIGHT", "wav SECONDS", "ping", "close", "drop",
// "sleep MS", "helper" (a child that keeps writing into the profile), "exit STATUS", "hang".
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "page_frames.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct Page {
  std::string origin;  // scheme://host[:port] of the page's address
  std::string port;    // of the engine's WebSocket
  std::string profile;
};

Page read_page(int argc, char** argv) {
  Page page;
  const std::string address = argv[argc - 1];
  const auto scheme = address.find("://");
  page.origin = address.substr(0, address.find_first_of("/?#", scheme + 3));
  page.port = address.substr(address.rfind(':') + 1);
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--user-data-dir=")) page.profile = argument.substr(16);
  }
  return page;
}

void record_arguments(int argc, char** argv) {
  const char* file = std::getenv("HARMALUX_STAND_IN_ARGS");
  if (file == nullptr) return;
  std::ofstream out(file);
  for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
}

using Socket = websocket::stream<tcp::socket>;

// The handshake's outcome; a refused one leaves no socket.
std::optional<Socket> connect(net::io_context& context, const Page& page, const std::string& origin) {
  Socket socket(context);
  tcp::resolver resolver(context);
  net::connect(socket.next_layer(), resolver.resolve("127.0.0.1", page.port));
  socket.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    if (origin != "-") request.set(beast::http::field::origin, origin);
  }));
  beast::error_code error;
  socket.handshake("127.0.0.1:" + page.port, "/", error);
  if (error) return std::nullopt;
  socket.read_message_max(0);
  return socket;
}

void send(Socket& socket, bool text, const void* data, std::size_t size) {
  socket.text(text);
  socket.write(net::buffer(data, size));
}

// 48 kHz stereo 16-bit PCM: a 440 Hz tone.
std::vector<std::uint8_t> wav(double seconds) {
  const std::uint32_t frames = static_cast<std::uint32_t>(seconds * 48000);
  const std::uint32_t data = frames * 4;
  std::vector<std::uint8_t> bytes(44 + data);
  std::size_t at = 0;
  auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at++] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  auto tag = [&](std::string_view t) {
    for (char c : t) bytes[at++] = static_cast<std::uint8_t>(c);
  };
  tag("RIFF"), put(36 + data, 4), tag("WAVE"), tag("fmt "), put(16, 4), put(1, 2), put(2, 2), put(48000, 4),
      put(192000, 4), put(4, 2), put(16, 2), tag("data"), put(data, 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
    put(static_cast<std::uint16_t>(sample), 2), put(static_cast<std::uint16_t>(sample), 2);
  }
  return bytes;
}

// A helper process of the "browser" that goes on writing into its profile until it is killed.
void start_helper(const Page& page) {
  if (::fork() != 0) return;
  ::mkdir(page.profile.c_str(), 0700);
  const std::string file = page.profile + "/helper-" + std::to_string(::getpid());
  for (int i = 0;; ++i) {
    std::ofstream(file) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  record_arguments(argc, argv);
  const Page page = read_page(argc, argv);
  const char* script_file = std::getenv("HARMALUX_STAND_IN_PAGE");
  std::ifstream script(script_file ? script_file : "");
  net::io_context context;
  std::optional<Socket> socket;
  std::vector<tcp::socket> peers;  // kept open until the stand-in is killed
  std::string line;
  try {
    while (std::getline(script, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      std::string rest;
      std::getline(words >> std::ws, rest);
      if (command == "connect" || command == "knock") {
        std::optional<Socket> made = connect(context, page, rest.empty() ? page.origin : rest);
        if (command == "knock") continue;
        if (!made) return 3;
        socket.emplace(std::move(*made));
      } else if (command == "peer") {
        tcp::socket peer(context);
        tcp::resolver resolver(context);
        net::connect(peer, resolver.resolve("127.0.0.1", page.port));
        if (rest == "garbage") net::write(peer, net::buffer(std::string("\x16\x03\x01 not a request\r\n\r\n")));
        if (rest == "scan") {
          peer.close();
        } else {
          peers.push_back(std::move(peer));
        }
      } else if (command == "text") {
        send(*socket, true, rest.data(), rest.size());
      } else if (command == "binary") {
        std::vector<std::uint8_t> bytes(std::stoull(rest));
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
        send(*socket, false, bytes.data(), bytes.size());
      } else if (command == "file") {
        std::ifstream in(rest, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        send(*socket, false, bytes.data(), bytes.size());
      } else if (command == "trickle") {
        // One binary message in pieces of 1000 bytes, some time apart.
        int pieces = 0, gap = 0;
        std::istringstream(rest) >> pieces >> gap;
        const std::vector<std::uint8_t> piece(1000, 9);
        socket->binary(true);
        for (int i = 0; i < pieces; ++i) {
          socket->write_some(i + 1 == pieces, net::buffer(piece));
          if (i + 1 < pieces) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        }
      } else if (command == "frames") {
        int count = 0, width = 0, height = 0;
        std::istringstream(rest) >> count >> width >> height;
        for (int i = 0; i < count; ++i) {
          const auto bytes = page_stand_in::frame(width, height, i);
          send(*socket, false, bytes.data(), bytes.size());
        }
      } else if (command == "wav") {
        const auto bytes = wav(std::stod(rest));
        send(*socket, false, bytes.data(), bytes.size());
      } else if (command == "ping") {
        socket->ping({});
      } else if (command == "close") {
        socket->close(websocket::close_code::normal);
      } else if (command == "drop") {
        socket->next_layer().close();
      } else if (command == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
      } else if (command == "helper") {
        start_helper(page);
      } else if (command == "exit") {
        return std::stoi(rest);
      } else if (command == "hang") {
        break;
      }
    }
  } catch (const std::exception& error) {
    // The engine went away mid-script, as it does when it ends a job: a browser would stay up.
    std::cerr << "[page stand-in] " << error.what() << '\n';
  }
  while (true) ::pause();
}
