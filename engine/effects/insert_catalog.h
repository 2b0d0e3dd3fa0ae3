#pragma once
// The named parameters of the built-in insert types. A row's position within its type's run is the
// parameter's index: its slot in a running insert's six values, in retune commands and in automation.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace native_engine::effects {

inline constexpr std::size_t MAX_PARAMS = 6;
using InsertParams = std::array<float, MAX_PARAMS>;

struct ParamRow {
  std::string_view name;
  float min;
  float max;
  float default_value;
};

// The whole table: 40 rows, each type's run contiguous.
struct CatalogEntry {
  std::string_view type;
  ParamRow row;
};
std::span<const CatalogEntry> catalog_table();

// The rows of one type in index order; empty for "eq", "native", ranges and unknown types.
std::span<const ParamRow> catalog(std::string_view type);

std::optional<std::size_t> param_index(std::string_view type, std::string_view name);

// Each row's value from params (its default when absent), clamped to the row's range; unused
// slots and names that are no row of the type give nothing.
InsertParams normalise(std::string_view type, const std::map<std::string, float>& params);

}  // namespace native_engine::effects
