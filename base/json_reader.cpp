/*
 * Reads JSON text step by step through Cursor, and builds whole documents on top of it with
 * Parser. A cursor method returns false or Step::fault after recording a problem, and callers hand
 * that straight up, so reading stops at the first one. Strings come out as views, either into the
 * text or, when they hold escapes, into the scratch buffer `unescaped_`, which the next escaped
 * string overwrites. Parser therefore copies escaped strings into the document's storage before it
 * reads on. It gathers the children of open containers on two stacks and moves them to that
 * storage as each container closes. Problems carry a byte offset, which describe() turns into a
 * line and column.
 */
#include "base/json_reader.h"

#include "base/utf8.h"

#include <algorithm>
#include <array>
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


// The bytes that end a string's plain run: the quote, the backslash and control characters.
constexpr std::array<bool, 256> ENDS_RUN = [] {
  // Bytes from 0x80 up stay false: they belong to the run, and string() checks them as UTF-8
  // afterwards.
  std::array<bool, 256> ends{};
  for (std::size_t c = 0; c < 0x20; ++c) ends[c] = true;
  ends['"'] = true;
  ends['\\'] = true;
  return ends;
}();

// Integers up to 2^53 and powers of ten up to 10^22 are exact doubles.
constexpr std::uint64_t EXACT_LIMIT = std::uint64_t{1} << 53;
constexpr long MAX_EXACT_POWER = 22;
// Indexed by the exponent, so EXACT_POWERS[3] is 1000. The index must stay within 0 to 22:
// number() uses 7 at most, and full_number() tests the range first.
constexpr std::array<double, MAX_EXACT_POWER + 1> EXACT_POWERS = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Gives -1 for a character that is no hex digit, which hex4() tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is no surrogate, which escape() sees to. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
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

bool Cursor::fail_at(const char* text, std::size_t offset) {
  // A problem peeked at the end of the text would lie one past it, so the offset is cut to the
  // size: in "[1" it becomes 2, not 3.
  problem_ = {text, std::min(offset, text_.size())};
  return false;
}

// Offsets follow one rule: `index_` is the number of bytes consumed; a problem found on a byte
// already consumed is reported at index_, one found on the next, unconsumed byte at index_ + 1
// (a "peek").
bool Cursor::no_value() { return fail_peek(at_eof() ? EOF_VALUE : EXPECTED_VALUE); }

bool Cursor::too_deep() { return fail_peek(RECURSION_LIMIT); }

bool Cursor::scalar(Value& out) {
  skip_whitespace();
  if (at_eof()) return fail_peek(EOF_VALUE);
  // Taken before the sign or quote is consumed, so the value's range covers the whole literal, and
  // floating() can read a number again with its sign.
  const std::size_t begin = index_;
  bool ok = false;
  std::string_view text;
  switch (current()) {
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
      // For a string with escapes this points into `unescaped_`, so it holds until the next such
      // string is read; Parser::value() replaces it with a copy.
      out.data_.chars = text.data();
      out.count_ = static_cast<std::uint32_t>(text.size());
      break;
    default:
      if (!is_digit(current())) return fail_peek(EXPECTED_VALUE);
      ok = number(out, begin, false);
  }
  if (ok) {
    out.begin_ = static_cast<std::uint32_t>(begin);
    out.end_ = static_cast<std::uint32_t>(index_);
  }
  return ok;
}

// Passes over one value of any kind, nested ones by recursion, which ends with a failure when
// enter() refuses to go deeper.
bool Cursor::skip() {
  Kind kind{};
  if (!peek(kind)) return false;
  if (kind == Kind::Array) {
    if (!enter()) return false;
    for (bool first = true;; first = false) {
      const Step step = next_item(first);
      if (step == Step::end) return true;
      if (step == Step::fault || !skip()) return false;
    }
  }
  if (kind == Kind::Object) {
    if (!enter()) return false;
    std::string_view key;
    for (bool first = true;; first = false) {
      const Step step = next_member(first, key);
      if (step == Step::end) return true;
      if (step == Step::fault || !skip()) return false;
    }
  }
  // The value is dropped but still read in full, so a bad escape or a number out of range fails in
  // skipped parts too.
  Value ignored;
  return scalar(ignored);
}

// Expects the cursor past the opening bracket or past an element. On Step::next it stands before
// an element that has not been looked at, so "[,1]" passes here and fails when the value is read.
Cursor::Step Cursor::general_item(bool first) {
  skip_whitespace();
  if (at_eof()) return fault(EOF_LIST);
  if (current() == ']') {
    ++index_;
    leave();
    return Step::end;
  }
  if (!first) {
    if (current() != ',') return fault(EXPECTED_LIST_COMMA_OR_END);
    ++index_;
    skip_whitespace();
    if (at_eof()) return fault(EOF_VALUE);
    // A bracket right after a comma is refused here, while one in the check above closes an empty
    // list or follows an element.
    if (current() == ']') return fault(TRAILING_COMMA);
  }
  return Step::next;
}


// Up to and past a member's opening quote.
inline Cursor::Step Cursor::open_member(bool first) {
  skip_whitespace();
  if (at_eof()) return fault(EOF_OBJECT);
  if (current() == '}') {
    ++index_;
    leave();
    return Step::end;
  }
  if (!first) {
    if (current() != ',') return fault(EXPECTED_OBJECT_COMMA_OR_END);
    ++index_;
    skip_whitespace();
    if (at_eof()) return fault(EOF_VALUE);
  }
  // On the first member a brace has already ended the object above, so this is reached with a
  // brace only after a comma.
  if (current() == '}') return fault(TRAILING_COMMA);
  if (current() != '"') return fault(KEY_MUST_BE_STRING);
  ++index_;
  return Step::next;
}

// From past the key's closing quote to past the colon.
inline Cursor::Step Cursor::close_key() {
  // Noted before whitespace is skipped, so it is the offset just past the key's closing quote.
  key_end_ = index_;
  skip_whitespace();
  if (at_eof()) return fault(EOF_OBJECT);
  if (current() != ':') return fault(EXPECTED_COLON);
  ++index_;
  return Step::next;
}

Cursor::Step Cursor::next_member(bool first, std::string_view& key) {
  if (const Step step = open_member(first); step != Step::next) return step;
  if (!string(key)) return Step::fault;
  return close_key();
}

Cursor::Step Cursor::general_member(bool first, std::string_view& key, std::string_view expected, bool& matched) {
  if (const Step step = open_member(first); step != Step::next) return step;
  // The expected key and its closing quote, byte for byte: string() would read just that.
  const std::size_t size = expected.size();
  // The size test is strict so that the byte after the key, where the quote should be, can be read
  // as well.
  matched = text_.size() - index_ > size && text_[index_ + size] == '"' &&
            std::memcmp(text_.data() + index_, expected.data(), size) == 0;
  if (matched) {
    key = text_.substr(index_, size);
    // string() is not called on this path, so a true left from an earlier string would make the
    // key look spelled out.
    escaped_ = false;
    index_ += size + 1;
  } else if (!string(key)) {
    return Step::fault;
  }
  return close_key();
}

bool Cursor::at_end() {
  skip_whitespace();
  return at_eof() || fail_peek(TRAILING_CHARACTERS);
}

bool Cursor::ident(std::string_view rest) {
  // Bytes are consumed before they are compared, so the offset of a mismatch includes the wrong
  // byte. What follows the word is not looked at: in "nullx" the x is left for the next step to
  // refuse.
  for (const char expected : rest) {
    if (at_eof()) return fail(EOF_VALUE);
    const char c = text_[index_++];
    if (c != expected) return fail(EXPECTED_IDENT);
  }
  return true;
}

// Starts on the first digit, with any minus consumed; `begin` is where the literal starts, sign
// included.
bool Cursor::number(Value& out, std::size_t begin, bool negative) {
  if (at_eof()) return fail(EOF_VALUE);
  const char* const text = text_.data();
  const std::size_t size = text_.size();
  std::size_t i = index_;
  // Most numbers are short, "12", "0.5" or "1562.475": up to seven digits a side give the same
  // value as the full reading below.
  if (size - i >= 16) {
    const char* const digits = text + i;
    std::uint64_t mantissa = 0;
    std::size_t whole = 0;
    // Going on to an eighth digit shows that the number is too long for this path. A leading zero,
    // as in "012", is also left to full_number(), which refuses it.
    for (; whole < 8 && is_digit(digits[whole]); ++whole) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(digits[whole] - '0');
    }
    if (whole > 0 && whole < 8 && (whole == 1 || digits[0] != '0')) {
      std::size_t at = whole;
      std::size_t scale = 0;
      if (digits[at] == '.') {
        const char* const fraction = digits + at + 1;
        std::uint64_t more = mantissa;
        for (; scale < 8 && is_digit(fraction[scale]); ++scale) {
          more = more * 10 + static_cast<std::uint64_t>(fraction[scale] - '0');
        }
        // With no digit after the point, or eight of them, `at` stays on the point, and the test
        // below then sends the number to full_number().
        if (scale > 0 && scale < 8) {
          mantissa = more;
          at += 1 + scale;
        }
      }
      const char after = digits[at];
      if (after != '.' && after != 'e' && after != 'E') {
        // The cursor moves only once the short reading has succeeded, so full_number() otherwise
        // starts from the same first digit.
        index_ = i + at;
        // "12" is unsigned and "-12" signed, but "-0" falls through to the float branch, since an
        // integer cannot keep its sign. "1562.475" gives mantissa 1562475 and scale 3, so 1562475
        // / 1000.
        if (scale == 0 && !negative) {
          out.kind_ = Kind::Unsigned;
          out.data_.u = mantissa;
        } else if (scale == 0 && mantissa != 0) {
          out.kind_ = Kind::Signed;
          out.data_.i = -static_cast<std::int64_t>(mantissa);
        } else {
          // At most 14 digits, an exact double, divided by an exact power of ten: one rounding.
          const double magnitude = static_cast<double>(mantissa) / EXACT_POWERS[scale];
          out.kind_ = Kind::Float;
          out.data_.f = negative ? -magnitude : magnitude;
        }
        return true;
      }
    }
  }
  return full_number(out, begin, negative);
}

bool Cursor::full_number(Value& out, std::size_t begin, bool negative) {
  const char* const text = text_.data();
  const std::size_t size = text_.size();
  std::size_t i = index_;
  const auto digit_at = [text, size](std::size_t at) {
    // Characters below '0' wrap round to large values in the unsigned cast, so one comparison
    // tests both ends.
    return at < size && static_cast<unsigned char>(text[at] - '0') < 10;
  };
  const std::size_t whole_begin = i;
  const char first = text[i++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    index_ = i;
    // JSON allows no digit after a leading zero; `index_` is set first because the problem's
    // offset is taken from it.
    if (digit_at(i)) return fail_peek(INVALID_NUMBER);
  } else if (is_digit(first)) {
    significand = static_cast<std::uint64_t>(first - '0');
    for (; digit_at(i); ++i) significand = significand * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Up to 19 digits always fit; longer ones are read again with care.
    if (i - whole_begin > 19) {
      significand = 0;
      for (std::size_t at = whole_begin; at < i; ++at) {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        // Tested before multiplying: at the last digit of 18446744073709551616,
        // 1844674407370955161 exceeds (UINT64_MAX - 6) / 10, so it overflows. The same number
        // ending in 5 still fits.
        if (significand > (UINT64_MAX - digit) / 10) overflow = true;
        significand = significand * 10 + digit;
      }
    }
  } else {
    // scalar() comes here with a digit or after a minus, so this is a minus followed by something
    // else, as in "-x".
    index_ = i;
    return fail(INVALID_NUMBER);
  }
  // All digits, while they are 19 at most, and the power of ten they are scaled by: an exact
  // double when the digits are one.
  std::uint64_t mantissa = significand;
  long scale = 0;
  bool fraction = false;
  if (i < size && text[i] == '.') {
    fraction = true;
    const std::size_t digits = ++i;
    // This may wrap on long fractions; the digit count in `exact` keeps such a mantissa from being
    // used.
    for (; digit_at(i); ++i) mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // "12.50" gives mantissa 1250 and scale -2.
    scale = -static_cast<long>(i - digits);
    index_ = i;
    if (i == digits) return fail_peek(at_eof() ? EOF_VALUE : INVALID_NUMBER);
  }
  // Must be worked out before the exponent is read: `i` still ends at the digits here, and
  // `fraction` still means that there is a point to leave out of the count.
  const bool exact = i - whole_begin - (fraction ? 1 : 0) <= 19 && mantissa <= EXACT_LIMIT;
  if (i < size && (text[i] == 'e' || text[i] == 'E')) {
    fraction = true;
    ++i;
    const bool down = i < size && text[i] == '-';
    if (i < size && (text[i] == '+' || text[i] == '-')) ++i;
    index_ = i;
    if (at_eof()) return fail(EOF_VALUE);
    if (!is_digit(text[index_++])) return fail(INVALID_NUMBER);
    long power = text[i] - '0';
    // The cap keeps `power` from overflowing and does not alter results: with 19 digits at most, a
    // capped exponent stays far outside the exact range, so floating() reads the text itself.
    for (++i; digit_at(i); ++i) power = std::min(power * 10 + (text[i] - '0'), 100000L);
    // "1.5e3" has mantissa 15 and scale -1 + 3 = 2, which gives 15 * 100.
    scale += down ? -power : power;
  }
  index_ = i;
  // A point or an exponent makes a float even of a whole value such as "1e2". An integer too large
  // for 64 bits also goes on to be read as a float.
  if (!fraction && !overflow) {
    if (!negative) {
      out.kind_ = Kind::Unsigned;
      out.data_.u = significand;
      return true;
    }
    // -0 and magnitudes past the signed range are read as floats.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.kind_ = Kind::Signed;
      // Negating while unsigned lets 2^63 become the lowest signed value without signed overflow.
      out.data_.i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
  }
  if (exact && scale >= -MAX_EXACT_POWER && scale <= MAX_EXACT_POWER) {
    // Both operands are exact doubles, so the one rounding of the product or quotient gives the
    // nearest double, as a full conversion would.
    const auto whole = static_cast<double>(mantissa);
    const double power = EXACT_POWERS[static_cast<std::size_t>(scale < 0 ? -scale : scale)];
    const double magnitude = scale < 0 ? whole / power : whole * power;
    out.kind_ = Kind::Float;
    out.data_.f = negative ? -magnitude : magnitude;
    return true;
  }
  return floating(out, begin);
}

bool Cursor::floating(Value& out, std::size_t begin) {
  // Starts at `begin`, so the sign is part of what is converted.
  const std::string_view digits = text_.substr(begin, index_ - begin);
  double parsed = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (error == std::errc::result_out_of_range || end != digits.data() + digits.size()) {
    // Rare: let strtod tell an overflow from an underflow to zero or a subnormal.
    const std::string copy(digits);
    parsed = std::strtod(copy.c_str(), nullptr);
  }
  // JSON has no spelling for infinity, so it can only come from overflow: "1e400" fails, while
  // "1e-400" is accepted as zero.
  if (std::isinf(parsed)) return fail(NUMBER_OUT_OF_RANGE);
  out.kind_ = Kind::Float;
  out.data_.f = parsed;
  return true;
}

// After the opening quote; consumes the closing one. A string with escapes is spelled out in
// `unescaped_`, any other is the text between the quotes.
bool Cursor::string(std::string_view& out) {
  const std::size_t begin = index_;
  // `run` marks the start of the text not yet copied to `unescaped_`, while `begin` stays at the
  // string's start for the view and the UTF-8 check.
  std::size_t run = index_;
  bool wide = false;  // any byte above 0x7F: the text must be checked as UTF-8
  escaped_ = false;
  const char* const text = text_.data();
  const std::size_t size = text_.size();
  for (;;) {
    unsigned high = 0;  // the bits of every plain byte, to see one above 0x7F
    std::size_t i = index_;
    for (; i < size; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (ENDS_RUN[c]) break;
      high |= c;
    }
    index_ = i;
    wide |= high >= 0x80;
    if (at_eof()) return fail(EOF_STRING);
    const char c = text_[index_];
    if (c == '"') {
      if (escaped_) {
        unescaped_.append(text_.data() + run, index_ - run);
        out = unescaped_;
      } else {
        out = text_.substr(begin, index_ - begin);
      }
      ++index_;
      // Checks the raw text, which is enough because escapes are plain ASCII there and escape()
      // appends whole characters. The 1 taken off is the closing quote, just consumed.
      if (wide && !utf8::is_valid(text_.substr(begin, index_ - 1 - begin))) return fail(INVALID_CODE_POINT);
      return true;
    }
    if (c == '\\') {
      // Cleared at the first escape alone, so that later ones in the same string add to it.
      if (!escaped_) unescaped_.clear();
      escaped_ = true;
      // The plain text before the escape has to go in first. For a\nb, "a" is added here, escape()
      // adds the newline, `run` moves to "b", and the closing quote adds that.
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

bool Cursor::hex4(std::uint32_t& out) {
  if (text_.size() - index_ < 4) {
    // The rest counts as consumed, so the problem is reported at the end of the text.
    index_ = text_.size();
    return fail(EOF_STRING);
  }
  std::uint32_t value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[index_ + static_cast<std::size_t>(i)]);
    valid &= digit >= 0;
    // An invalid digit of -1 is masked to 15 here, but that value is thrown away, as `valid` is
    // false by then.
    value = (value << 4) | static_cast<std::uint32_t>(digit & 0xF);
  }
  index_ += 4;
  if (!valid) return fail(INVALID_ESCAPE);
  out = value;
  return true;
}

bool Cursor::escape(std::string& out) {
  if (at_eof()) return fail(EOF_STRING);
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
  // A trailing surrogate cannot come first; a leading one is paired with a second escape below.
  if (first >= 0xDC00 && first <= 0xDFFF) return fail(LONE_SURROGATE);
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  for (const char expected : {'\\', 'u'}) {
    if (at_eof()) return fail(EOF_STRING);
    if (text_[index_++] != expected) return fail(END_OF_HEX_ESCAPE);
  }
  std::uint32_t second = 0;
  if (!hex4(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail(LONE_SURROGATE);
  // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
  append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
  return true;
}

// Builds a document from a cursor's steps. Strings without escapes are views into the cursor's
// text; spelled-out ones are copied into the document's storage.
class Parser {
 public:
  // A whole text: the document keeps its own copy of it.
  Parser(std::string_view text, const MemberHook& hook) : hook_(&hook), cursor_(text) {
    // Dense documents such as a project's notes take about four times their text.
    document_.storage_.expect(text.size() * 4);
    // The cursor is moved onto the document's copy before anything is read, so that views in the
    // values stay valid after the caller's text is gone.
    cursor_.text_ = {document_.storage_.copy(std::span<const char>(text)), text.size()};
    // Points at this object's own member, so a Parser must stay in place while it is in use.
    cursor_own_ = &cursor_;
  }

  // The next value of another cursor, which the document then refers to.
  explicit Parser(Cursor& outer) : cursor_({}) { cursor_own_ = &outer; }

  // Can be called once, since it moves the document out. Without a hook pointer the text after the
  // value is left alone for the outer cursor's next step.
  std::expected<Document, Problem> document() {
    Cursor& in = *cursor_own_;
    if (!value(document_)) return std::unexpected(in.take_problem());
    if (hook_ && !in.at_end()) return std::unexpected(in.take_problem());
    return std::move(document_);
  }

 private:
  bool value(Value& out) {
    Cursor& in = *cursor_own_;
    Kind kind{};
    if (!in.peek(kind)) return false;
    const std::size_t begin = in.index_;
    if (kind != Kind::Array && kind != Kind::Object) {
      if (!in.scalar(out)) return false;
      // Copied at once, because the next escaped string would overwrite the buffer this points
      // into.
      if (out.kind_ == Kind::String && in.escaped_) out.data_.chars = spelled(out.as_string()).data();
      return true;
    }
    if (!(kind == Kind::Array ? array(out) : object(out))) return false;
    out.begin_ = static_cast<std::uint32_t>(begin);
    out.end_ = static_cast<std::uint32_t>(in.index_);
    return true;
  }

  std::string_view spelled(std::string_view text) {
    return {document_.storage_.copy(std::span<const char>(text)), text.size()};
  }

  bool array(Value& out) {
    Cursor& in = *cursor_own_;
    if (!in.enter()) return false;
    out.kind_ = Kind::Array;
    // Elements of enclosing arrays lie below `base` and are left untouched. In [1,[2,3],4] the
    // inner array has base 1, copies out 2 and 3, and cuts the stack back to 1 before it is itself
    // pushed as an element.
    const std::size_t base = items_.size();
    for (bool first = true;; first = false) {
      const auto step = in.next_item(first);
      if (step == Cursor::Step::end) break;
      if (step == Cursor::Step::fault) return false;
      // Built as a local and pushed when complete, since reading a nested array uses and may
      // reallocate `items_`.
      Value element;
      if (!value(element)) return false;
      items_.push_back(element);
    }
    const auto children = std::span<const Value>(items_).subspan(base);
    // An empty array gets a null pointer here and a count of zero.
    out.data_.items = document_.storage_.copy(children);
    out.count_ = static_cast<std::uint32_t>(children.size());
    items_.resize(base);
    return true;
  }

  bool object(Value& out) {
    Cursor& in = *cursor_own_;
    if (!in.enter()) return false;
    out.kind_ = Kind::Object;
    // Read after enter() has counted this object, so objects inside an outer array or object do
    // not reach the hook.
    const bool outermost = in.depth_ == 1;
    const std::size_t base = members_.size();
    for (bool first = true;; first = false) {
      Member member;
      const auto step = in.next_member(first, member.key);
      if (step == Cursor::Step::end) break;
      if (step == Cursor::Step::fault) return false;
      // The key must be copied before its value is read, as an escaped string in the value reuses
      // the same buffer.
      if (in.escaped_) member.key = spelled(member.key);
      member.key_end = static_cast<std::uint32_t>(in.key_end_);
      if (!value(member.value)) return false;
      if (outermost && hook_ && *hook_) {
        // The hook sees a member as soon as it is read, before later ones are checked, and can end
        // the parse with its own problem.
        if (auto problem = (*hook_)(member)) {
          in.problem_ = std::move(*problem);
          return false;
        }
      }
      // Members keep the order of the text, and a repeated key is stored again rather than
      // replacing the earlier one.
      members_.push_back(member);
    }
    const auto children = std::span<const Member>(members_).subspan(base);
    out.data_.members = document_.storage_.copy(children);
    out.count_ = static_cast<std::uint32_t>(children.size());
    members_.resize(base);
    return true;
  }

  // Serves as the root value and the owner of the storage, so moving it out takes the children's
  // memory along.
  Document document_;
  const MemberHook* hook_ = nullptr;  // set for a whole text, which must end after its value
  Cursor cursor_;
  Cursor* cursor_own_ = nullptr;
  // Children of the containers being read, so that each container's vector is sized once.
  std::vector<Value> items_;
  std::vector<Member> members_;
};

Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return {lines + 1, offset - line_start};
}

// Needs the same text that was parsed, since the problem holds an offset and no position.
std::string describe(std::string_view text, const Problem& problem) {
  const auto [line, column] = position_of(text, problem.offset);
  return fmt::format("{} at line {} column {}", problem.text, line, column);
}

std::expected<Document, Problem> parse(std::string_view text, const MemberHook& hook) {
  return Parser(text, hook).document();
}

// Leaves the cursor just past the value. The document's plain strings are views into the cursor's
// text, which must therefore outlive it.
std::expected<Document, Problem> parse_next(Cursor& cursor) { return Parser(cursor).document(); }

}  // namespace harmalux::json
