/*
 * Reads whole text files and applies the trimming, number and UTF-8 rules for settings. Each
 * function reports unusable input through its return value, and no state is kept between calls.
 */
#include "engine/settings/setting_text.h"

#include "base/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace native_engine::settings {

bool is_valid_utf8(std::string_view text) { return harmalux::utf8::is_valid(text); }

std::string_view trim_whitespace(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Also catches a lone "+", which is empty once its sign is cut.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot overflow: with max 255 and value 25, digit 5
    // passes (250 / 10 = 25) but digit 6 is refused (249 / 10 = 24).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info {};
  // Only regular files: a folder cannot be read and a pipe could block start-up.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // From here an empty file yields an empty string, not none.
    text.emplace();
    char chunk[4096];
    while (true) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      // A failed read drops the part already read, then leaves the loop so that the descriptor is
      // closed.
      if (got < 0) text.reset();
      if (got <= 0) break;
      text->append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character may be split between two chunks.
  if (text && !is_valid_utf8(*text)) text.reset();
  return text;
}

}  // namespace native_engine::settings
