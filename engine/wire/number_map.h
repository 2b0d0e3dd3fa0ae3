#pragma once
// A name-to-number map as pages send it: an object of numbers, or an array standing for an empty
// map (`MapOrList`).

#include <map>
#include <string>

#include "base/json_record.h"

namespace native_engine::wire {

using NumberMap = std::map<std::string, float>;

// A repeated name keeps its last number; anything else refuses with one text.
std::expected<NumberMap, harmalux::json::Problem> number_map(const harmalux::json::Value& value);

}  // namespace native_engine::wire
