#pragma once
// Diagnostic lines: "[source] text", status lines to standard output, failures to standard error.
// There are no levels and no log file. Each line is written whole, whatever other threads print.
// Never call from real-time code.

#include <string_view>

#include <fmt/format.h>

namespace harmalux::log {

void write_status(std::string_view source, std::string_view text);
void write_failure(std::string_view source, std::string_view text);

// status("server", "ws://127.0.0.1:{} · ...", port) prints "[server] ws://127.0.0.1:47800 · ...".
template <typename... Args>
void status(std::string_view source, fmt::format_string<Args...> format, Args&&... args) {
  write_status(source, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void failure(std::string_view source, fmt::format_string<Args...> format, Args&&... args) {
  write_failure(source, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace harmalux::log
