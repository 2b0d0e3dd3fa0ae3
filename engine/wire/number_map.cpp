/*
 * Converts a JSON value in one pass and gives up the whole map at the first member that cannot be
 * read as a float.
 */
#include "engine/wire/number_map.h"

namespace native_engine::wire {

std::expected<NumberMap, harmalux::json::Problem> number_map(const harmalux::json::Value& value) {
  using harmalux::json::Kind;
  const auto refuse = [&] {
    return std::unexpected(harmalux::json::Problem{"data did not match any variant of untagged enum MapOrList",
                                                   value.end()});
  };
  // The elements are not looked at: [1, 2] gives an empty map just as [] does.
  if (value.kind() == Kind::Array) return NumberMap{};
  if (value.kind() != Kind::Object) return refuse();
  NumberMap map;
  for (const auto& member : value.members()) {
    float number = 0;
    if (!member.value.is_number() || !read_into(member.value, number)) return refuse();
    map.insert_or_assign(std::string(member.key), number);
  }
  return map;
}

}  // namespace native_engine::wire
