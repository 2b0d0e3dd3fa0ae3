#pragma once
// The strict JSON reader shared by every program. It describes the first problem it meets with a
// fixed text and the place where it stopped ("{} at line {} column {}").

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace harmalux::json {

// Containers nest at most this deep, counting the outermost.
inline constexpr std::size_t MAX_DEPTH = 127;

// A problem and the byte offset at which the reader stopped: the column is counted from the line's
// start up to this offset, so offset i names the i-th byte of the line (from 1).
struct Problem {
  std::string text;
  std::size_t offset = 0;
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
Position position_of(std::string_view text, std::size_t offset);

// "{problem} at line {} column {}".
std::string describe(std::string_view text, const Problem& problem);

// Walks a text one step at a time without keeping what it reads, for readers that turn the text
// straight into their own values. The document reader below is built on it, so that both accept
// exactly the same texts. A step that meets a fault returns false (or Step::fault) with the
// problem set; the cursor is then spent.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  enum class Step : std::uint8_t { next, end, fault };

  // The next value's kind after white space (Unsigned for any number).
  bool peek(Kind& kind) {
    skip_whitespace();
    if (at_eof()) return no_value();
    switch (current()) {
      case 'n': kind = Kind::Null; return true;
      case 't':
      case 'f': kind = Kind::Bool; return true;
      case '"': kind = Kind::String; return true;
      case '[': kind = Kind::Array; return true;
      case '{': kind = Kind::Object; return true;
      default:
        if (current() != '-' && !is_digit(current())) return no_value();
        kind = Kind::Unsigned;
        return true;
    }
  }
  // A string, number, boolean or null. A spelled-out string (one with escapes) lies in a buffer
  // that the cursor's next string reuses.
  bool scalar(Value& out);
  // A number, as scalar reads it; any other value is refused.
  bool number(Value& out) {
    skip_whitespace();
    const std::size_t begin = index_;
    if (at_eof() || (current() != '-' && !is_digit(current()))) return no_value();
    const bool negative = current() == '-';
    index_ += negative ? 1 : 0;
    return number(out, begin, negative);
  }
  // Any value, checked and passed over.
  bool skip();
  // Into the array or object whose bracket was peeked.
  bool enter() {
    if (++depth_ > MAX_DEPTH) return too_deep();
    ++index_;
    return true;
  }
  // Before each element of an array: next when one follows, end past the closing bracket.
  Step next_item(bool first) {
    // The usual shapes, ] or [,] and a value, with any space between, are passed over here;
    // anything else goes the general way, which describes it.
    const std::size_t i = space_from(index_);
    if (i < text_.size()) {
      if (text_[i] == ']') {
        index_ = i + 1;
        leave();
        return Step::end;
      }
      if (first) {
        index_ = i;
        return Step::next;
      }
      if (text_[i] == ',') {
        const std::size_t value = space_from(i + 1);
        if (value < text_.size() && text_[value] != ']') {
          index_ = value;
          return Step::next;
        }
      }
    }
    return general_item(first);
  }
  // Before each member of an object: next with its key read (and the colon passed), end past the
  // closing brace. The key is spelled out like a string.
  Step next_member(bool first, std::string_view& key);
  // The same for a reader that expects a key: `matched` says that the key is `expected`, which
  // must be plain (no quote, backslash, control character or byte above 0x7F), so that a key
  // spelled the same way is that key and is passed over without reading it as a string.
  [[gnu::always_inline]] Step next_member(bool first, std::string_view& key, std::string_view expected,
                                          bool& matched) {
    // The usual shape, [,] "expected": with any space between, is passed over here, the key
    // compared where its text is known to the caller; anything else goes the general way.
    std::size_t i = space_from(index_);
    if (i < text_.size() && text_[i] == '}') {
      index_ = i + 1;
      leave();
      return Step::end;
    }
    if (!first) {
      if (i == text_.size() || text_[i] != ',') return general_member(first, key, expected, matched);
      i = space_from(i + 1);
    }
    const std::size_t size = expected.size();
    if (text_.size() - i > size + 1 && text_[i] == '"' && text_[i + 1 + size] == '"' &&
        same_bytes(text_.data() + i + 1, expected.data(), size)) {
      const std::size_t end = i + size + 2;
      const std::size_t colon = space_from(end);
      if (colon < text_.size() && text_[colon] == ':') {
        key = {text_.data() + i + 1, size};
        escaped_ = false;
        key_end_ = end;
        index_ = colon + 1;
        matched = true;
        return Step::next;
      }
    }
    return general_member(first, key, expected, matched);
  }
  // Nothing but white space is left; otherwise the problem is text after the value.
  bool at_end();

  std::size_t offset() const { return index_; }
  bool spelled_out() const { return escaped_; }  // of the last string or key
  const Problem& problem() const { return problem_; }
  Problem take_problem() { return std::move(problem_); }

 private:
  friend class Parser;

  bool at_eof() const { return index_ >= text_.size(); }
  char current() const { return text_[index_]; }
  // The first offset from `at` on that is not white space.
  std::size_t space_from(std::size_t at) const {
    for (; at < text_.size(); ++at) {
      const auto c = static_cast<unsigned char>(text_[at]);
      // Most texts are written without space: anything above it ends the run at once.
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) break;
    }
    return at;
  }
  void skip_whitespace() { index_ = space_from(index_); }
  bool fail_at(const char* text, std::size_t offset);
  bool fail(const char* text) { return fail_at(text, index_); }
  bool fail_peek(const char* text) { return fail_at(text, index_ + 1); }
  Step fault(const char* text) {
    fail_peek(text);
    return Step::fault;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // memcmp(a, b, size) == 0 in a few loads where the size is known when compiled.
  [[gnu::always_inline]] static bool same_bytes(const char* a, const char* b, std::size_t size) {
    const auto load = [](const char* at, auto word) {
      std::memcpy(&word, at, sizeof word);
      return word;
    };
    // Two loads of a width that fits, the second ending where the bytes end (overlapping the first).
    const auto both_ends = [&](auto word) {
      const std::size_t last = size - sizeof word;
      return load(a, word) == load(b, word) && load(a + last, word) == load(b + last, word);
    };
    if (size >= 8 && size <= 16) return both_ends(std::uint64_t{});
    if (size >= 4 && size < 8) return both_ends(std::uint32_t{});
    if (size >= 2 && size < 4) return both_ends(std::uint16_t{});
    if (size == 1) return *a == *b;
    return size == 0 || std::memcmp(a, b, size) == 0;
  }
  bool no_value();
  bool too_deep();
  Step general_item(bool first);
  Step general_member(bool first, std::string_view& key, std::string_view expected, bool& matched);
  Step open_member(bool first);
  Step close_key();
  bool ident(std::string_view rest);
  bool number(Value& out, std::size_t begin, bool negative);
  bool full_number(Value& out, std::size_t begin, bool negative);
  bool floating(Value& out, std::size_t begin);
  bool string(std::string_view& out);
  bool hex4(std::uint32_t& out);
  bool escape(std::string& out);
  void leave() { --depth_; }

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t depth_ = 0;
  std::size_t key_end_ = 0;  // one past the last key's closing quote
  bool escaped_ = false;
  Problem problem_;
  std::string unescaped_;  // the last string read, when it had escapes
};

// Sees each member of the outermost object as soon as it is read, so that a message's tag can be
// checked before the rest of the text; a problem it returns stops the reading there.
using MemberHook = std::function<std::optional<Problem>(const Member&)>;

// Exactly one value, with only space, tab, line feed and carriage return around it.
std::expected<Document, Problem> parse(std::string_view text, const MemberHook& hook = {});

// The cursor's next value as a document of its own, for a reader that takes part of a text as a
// document. The document refers to the cursor's text, which must outlive it; offsets count from
// the start of that text.
std::expected<Document, Problem> parse_next(Cursor& cursor);

}  // namespace harmalux::json
