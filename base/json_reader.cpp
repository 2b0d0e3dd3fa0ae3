#include "base/json_reader.h"

#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace harmalux::json {
namespace {

constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EXPECTED_COLON = "expected `:`";
constexpr const char* EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr const char* EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr const char* EXPECTED_IDENT = "expected ident";
constexpr const char* EXPECTED_VALUE = "expected value";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* NUMBER_OUT_OF_RANGE = "number out of range";
constexpr const char* INVALID_CODE_POINT = "invalid unicode code point";
constexpr const char* CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* KEY_MUST_BE_STRING = "key must be a string";
constexpr const char* LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
constexpr const char* END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr const char* RECURSION_LIMIT = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}


}  // namespace

// Recursive descent over the text. Offsets follow one rule: `index_` is the number of bytes
// consumed; a problem found on a byte already consumed is reported at index_, one found on the
// next, unconsumed byte at index_ + 1 (a "peek").
//
// The document keeps its own copy of the text: strings without escapes are views into it.
class Parser {
 public:
  Parser(std::string_view text, const MemberHook& hook) : hook_(hook) {
    // Dense documents such as a project's notes take about four times their text.
    document_.storage_.expect(text.size() * 4);
    text_ = {document_.storage_.copy(std::span<const char>(text)), text.size()};
  }

  std::expected<Document, Problem> document() {
    if (!value(document_)) return std::unexpected(std::move(problem_));
    skip_whitespace();
    if (index_ < text_.size()) {
      fail_peek(TRAILING_CHARACTERS);
      return std::unexpected(std::move(problem_));
    }
    return std::move(document_);
  }

 private:
  bool at_end() const { return index_ >= text_.size(); }
  char peek() const { return text_[index_]; }

  bool fail_at(const char* text, std::size_t offset) {
    problem_ = {text, std::min(offset, text_.size())};
    return false;
  }
  bool fail(const char* text) { return fail_at(text, index_); }
  bool fail_peek(const char* text) { return fail_at(text, index_ + 1); }

  void skip_whitespace() {
    while (index_ < text_.size()) {
      const char c = text_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++index_;
    }
  }

  bool value(Value& out) {
    skip_whitespace();
    if (at_end()) return fail_peek(EOF_VALUE);
    const std::size_t begin = index_;
    bool ok = false;
    std::string_view text;
    switch (peek()) {
      case 'n':
        ++index_;
        ok = ident("ull");
        out.kind_ = Kind::Null;
        break;
      case 't':
        ++index_;
        ok = ident("rue");
        out.kind_ = Kind::Bool;
        out.data_.b = true;
        break;
      case 'f':
        ++index_;
        ok = ident("alse");
        out.kind_ = Kind::Bool;
        out.data_.b = false;
        break;
      case '-':
        ++index_;
        ok = number(out, begin, true);
        break;
      case '"':
        ++index_;
        out.kind_ = Kind::String;
        ok = string(text);
        out.data_.chars = text.data();
        out.count_ = static_cast<std::uint32_t>(text.size());
        break;
      case '[': ok = array(out); break;
      case '{': ok = object(out); break;
      default:
        if (is_digit(peek())) {
          ok = number(out, begin, false);
        } else {
          return fail_peek(EXPECTED_VALUE);
        }
    }
    if (ok) {
      out.begin_ = static_cast<std::uint32_t>(begin);
      out.end_ = static_cast<std::uint32_t>(index_);
    }
    return ok;
  }

  bool ident(std::string_view rest) {
    for (const char expected : rest) {
      if (at_end()) return fail(EOF_VALUE);
      const char c = text_[index_++];
      if (c != expected) return fail(EXPECTED_IDENT);
    }
    return true;
  }

  bool number(Value& out, std::size_t begin, bool negative) {
    if (at_end()) return fail(EOF_VALUE);
    const char first = text_[index_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
      if (!at_end() && is_digit(peek())) return fail_peek(INVALID_NUMBER);
    } else if (is_digit(first)) {
      significand = static_cast<std::uint64_t>(first - '0');
      while (!at_end() && is_digit(peek())) {
        const auto digit = static_cast<std::uint64_t>(peek() - '0');
        if (significand > (UINT64_MAX - digit) / 10) overflow = true;
        significand = significand * 10 + digit;
        ++index_;
      }
    } else {
      return fail(INVALID_NUMBER);
    }
    bool fraction = false;
    if (!at_end() && peek() == '.') {
      fraction = true;
      ++index_;
      const std::size_t digits = index_;
      while (!at_end() && is_digit(peek())) ++index_;
      if (index_ == digits) return fail_peek(at_end() ? EOF_VALUE : INVALID_NUMBER);
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      fraction = true;
      ++index_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++index_;
      if (at_end()) return fail(EOF_VALUE);
      if (!is_digit(text_[index_++])) return fail(INVALID_NUMBER);
      while (!at_end() && is_digit(peek())) ++index_;
    }
    if (!fraction && !overflow) {
      if (!negative) {
        out.kind_ = Kind::Unsigned;
        out.data_.u = significand;
        return true;
      }
      // -0 and magnitudes past the signed range are read as floats.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        out.kind_ = Kind::Signed;
        out.data_.i = static_cast<std::int64_t>(0 - significand);
        return true;
      }
    }
    return floating(out, begin);
  }

  bool floating(Value& out, std::size_t begin) {
    const std::string_view digits = text_.substr(begin, index_ - begin);
    double parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (error == std::errc::result_out_of_range || end != digits.data() + digits.size()) {
      // Rare: let strtod tell an overflow from an underflow to zero or a subnormal.
      const std::string copy(digits);
      parsed = std::strtod(copy.c_str(), nullptr);
    }
    if (std::isinf(parsed)) return fail(NUMBER_OUT_OF_RANGE);
    out.kind_ = Kind::Float;
    out.data_.f = parsed;
    return true;
  }

  // After the opening quote; consumes the closing one. A string with escapes is spelled out in
  // the document's storage, any other is the text between the quotes.
  bool string(std::string_view& out) {
    const std::size_t begin = index_;
    std::size_t run = index_;
    bool wide = false;  // any byte above 0x7F: the text must be checked as UTF-8
    bool escaped = false;
    for (;;) {
      while (index_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        wide |= c >= 0x80;
        ++index_;
      }
      if (at_end()) return fail(EOF_STRING);
      const char c = text_[index_];
      if (c == '"') {
        if (escaped) {
          unescaped_.append(text_.data() + run, index_ - run);
          out = {document_.storage_.copy(std::span<const char>(unescaped_)), unescaped_.size()};
        } else {
          out = text_.substr(begin, index_ - begin);
        }
        ++index_;
        if (wide && !utf8::is_valid(text_.substr(begin, index_ - 1 - begin))) return fail(INVALID_CODE_POINT);
        return true;
      }
      if (c == '\\') {
        if (!escaped) unescaped_.clear();
        escaped = true;
        unescaped_.append(text_.data() + run, index_ - run);
        ++index_;
        if (!escape(unescaped_)) return false;
        run = index_;
        continue;
      }
      ++index_;
      return fail(CONTROL_CHARACTER);
    }
  }

  bool hex4(std::uint32_t& out) {
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      return fail(EOF_STRING);
    }
    std::uint32_t value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[index_ + static_cast<std::size_t>(i)]);
      valid &= digit >= 0;
      value = (value << 4) | static_cast<std::uint32_t>(digit & 0xF);
    }
    index_ += 4;
    if (!valid) return fail(INVALID_ESCAPE);
    out = value;
    return true;
  }

  bool escape(std::string& out) {
    if (at_end()) return fail(EOF_STRING);
    const char c = text_[index_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail(INVALID_ESCAPE);
    }
    std::uint32_t first = 0;
    if (!hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail(LONE_SURROGATE);
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return fail(EOF_STRING);
      if (text_[index_++] != expected) return fail(END_OF_HEX_ESCAPE);
    }
    std::uint32_t second = 0;
    if (!hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail(LONE_SURROGATE);
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  bool enter() {
    if (++depth_ > MAX_DEPTH) return fail_peek(RECURSION_LIMIT);
    ++index_;
    return true;
  }

  bool array(Value& out) {
    if (!enter()) return false;
    out.kind_ = Kind::Array;
    const std::size_t base = items_.size();
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) return fail_peek(EOF_LIST);
      if (peek() == ']') break;
      if (!first) {
        if (peek() != ',') return fail_peek(EXPECTED_LIST_COMMA_OR_END);
        ++index_;
        skip_whitespace();
        if (at_end()) return fail_peek(EOF_VALUE);
        if (peek() == ']') return fail_peek(TRAILING_COMMA);
      }
      first = false;
      Value element;
      if (!value(element)) return false;
      items_.push_back(element);
    }
    ++index_;
    --depth_;
    const auto children = std::span<const Value>(items_).subspan(base);
    out.data_.items = document_.storage_.copy(children);
    out.count_ = static_cast<std::uint32_t>(children.size());
    items_.resize(base);
    return true;
  }

  bool object(Value& out) {
    if (!enter()) return false;
    out.kind_ = Kind::Object;
    const bool outermost = depth_ == 1;
    const std::size_t base = members_.size();
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) return fail_peek(EOF_OBJECT);
      if (peek() == '}') break;
      if (!first) {
        if (peek() != ',') return fail_peek(EXPECTED_OBJECT_COMMA_OR_END);
        ++index_;
        skip_whitespace();
        if (at_end()) return fail_peek(EOF_VALUE);
      }
      first = false;
      if (peek() == '}') return fail_peek(TRAILING_COMMA);
      if (peek() != '"') return fail_peek(KEY_MUST_BE_STRING);
      ++index_;
      Member member;
      if (!string(member.key)) return false;
      member.key_end = static_cast<std::uint32_t>(index_);
      skip_whitespace();
      if (at_end()) return fail_peek(EOF_OBJECT);
      if (peek() != ':') return fail_peek(EXPECTED_COLON);
      ++index_;
      if (!value(member.value)) return false;
      if (outermost && hook_) {
        if (auto problem = hook_(member)) {
          problem_ = std::move(*problem);
          return false;
        }
      }
      members_.push_back(member);
    }
    ++index_;
    --depth_;
    const auto children = std::span<const Member>(members_).subspan(base);
    out.data_.members = document_.storage_.copy(children);
    out.count_ = static_cast<std::uint32_t>(children.size());
    members_.resize(base);
    return true;
  }

  Document document_;
  std::string_view text_;
  const MemberHook& hook_;
  std::size_t index_ = 0;
  std::size_t depth_ = 0;
  Problem problem_;
  // Children of the containers being read, so that each container's vector is sized once.
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::string unescaped_;  // the string being read, when it has escapes
};

Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return {lines + 1, offset - line_start};
}

std::string describe(std::string_view text, const Problem& problem) {
  const auto [line, column] = position_of(text, problem.offset);
  return fmt::format("{} at line {} column {}", problem.text, line, column);
}

std::expected<Document, Problem> parse(std::string_view text, const MemberHook& hook) {
  return Parser(text, hook).document();
}

}  // namespace harmalux::json
