#include "engine/server/texts.h"

#include <algorithm>

#include <fmt/format.h>

namespace native_engine::server {

namespace {

constexpr std::size_t EXCERPT_CHARACTERS = 160;

// The first `count` characters (a multi-byte character counts once).
std::string_view prefix_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen++ == count) break;
  }
  return text.substr(0, at);
}

// Where an address ends: at white space, a quote, a bracket or a comma. JSON may write its slashes
// as "\/", so a backslash does not end it.
std::size_t address_end(std::string_view text, std::size_t from) {
  constexpr std::string_view STOPS = " \t\r\n\"'<>{}[],";
  const std::size_t end = text.find_first_of(STOPS, from);
  return end == std::string_view::npos ? text.size() : end;
}

// The next scheme separator, written plainly or with escaped slashes; its length in `length`.
std::size_t next_scheme(std::string_view text, std::size_t from, std::size_t& length) {
  const std::size_t plain = text.find("://", from);
  const std::size_t escaped = text.find(":\\/\\/", from);
  if (escaped < plain) {
    length = 5;
    return escaped;
  }
  length = 3;
  return plain;
}

// Where the query of an address begins: its "?", also when escaped as "\u003f".
std::size_t query_start(std::string_view address) {
  std::size_t found = address.find('?');
  for (std::string_view escape : {"\\u003f", "\\u003F"}) found = std::min(found, address.find(escape));
  return found;
}

}  // namespace

std::string_view visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return {};
  }
  return value;
}

std::string refusal_body(std::string_view origin) {
  std::string quoted = "\"";
  for (const char c : origin) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\t') {
      quoted += "\\t";
      continue;
    }
    quoted += c;
  }
  quoted += '"';
  return fmt::format("Origin {} may not control the engine", quoted);
}

std::string log_excerpt(std::string_view text) {
  const std::string_view head = prefix_chars(text, EXCERPT_CHARACTERS);
  std::string out;
  out.reserve(head.size());
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t length = 0;
    const std::size_t scheme = next_scheme(head, at, length);
    if (scheme == std::string_view::npos) break;
    const std::size_t end = address_end(head, scheme + length);
    const std::size_t query = query_start(head.substr(scheme + length, end - scheme - length));
    const std::size_t keep = query == std::string_view::npos ? end : scheme + length + query;
    out.append(head.substr(at, keep - at));
    at = end;
  }
  out.append(head.substr(at));
  return out;
}

}  // namespace native_engine::server
