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

// One slash as JSON may write it: plain, "\/" or "\u002f"; its length, or 0.
std::size_t slash_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  if (rest.starts_with('/')) return 1;
  if (rest.starts_with("\\/")) return 2;
  if (rest.starts_with("\\u002f") || rest.starts_with("\\u002F")) return 6;
  return 0;
}

// A question mark as JSON may write it; its length, or 0.
std::size_t question_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  if (rest.starts_with('?')) return 1;
  if (rest.starts_with("\\u003f") || rest.starts_with("\\u003F")) return 6;
  return 0;
}

// Where an address that begins at `from` ends: at white space, a quote, a bracket or a comma. A
// backslash does not end it: JSON may escape its slashes.
std::size_t address_end(std::string_view text, std::size_t from) {
  constexpr std::string_view STOPS = " \t\r\n\"'`<>{}[](),";
  const std::size_t end = text.find_first_of(STOPS, from);
  return end == std::string_view::npos ? text.size() : end;
}

// Every address (anything from two slashes on, however written) loses its query: from its first
// question mark to its end.
std::string without_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t first = slash_at(text, at);
    const std::size_t second = first == 0 ? 0 : slash_at(text, at + first);
    if (second == 0) {
      out.push_back(text[at++]);
      continue;
    }
    const std::size_t end = address_end(text, at + first + second);
    std::size_t keep = end;
    for (std::size_t i = at; i < end; ++i) {
      if (question_at(text, i) != 0) {
        keep = i;
        break;
      }
    }
    out.append(text.substr(at, keep - at));
    at = end;
  }
  return out;
}

// Control characters and line breaks written out, so that a page's text can never begin a line of
// its own in the log.
std::string escaped_controls(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0xF]);
    }
  }
  return out;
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

std::string clean_for_log(std::string_view text) { return escaped_controls(without_queries(text)); }

std::string refusal_log_line(std::string_view answer, std::string_view frame) {
  return clean_for_log(fmt::format("{} · {}", answer, prefix_chars(frame, EXCERPT_CHARACTERS)));
}

}  // namespace native_engine::server
