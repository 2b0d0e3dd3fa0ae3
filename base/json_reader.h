#pragma once
// The strict JSON reader shared by every program. It describes the first problem it meets with a
// fixed text and the place where it stopped ("{} at line {} column {}").

#include <cstddef>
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

// Sees each member of the outermost object as soon as it is read, so that a message's tag can be
// checked before the rest of the text; a problem it returns stops the reading there.
using MemberHook = std::function<std::optional<Problem>(const Member&)>;

// Exactly one value, with only space, tab, line feed and carriage return around it.
std::expected<Document, Problem> parse(std::string_view text, const MemberHook& hook = {});

}  // namespace harmalux::json
