/*
 * Keeps the name, range and default of effect parameters in two parallel tables, one of type names
 * and one of rows. catalog finds a type's run of equal names in the first and returns the same
 * stretch of the second. param_index and normalise both build on it, so they agree on which index
 * a parameter has. The data is fixed at compile time, so the spans handed out stay valid
 * throughout the run.
 */
#include "engine/effects/insert_catalog.h"

#include <algorithm>
#include <cmath>

namespace native_engine::effects {
namespace {

// Entries keep ParamRow separate so that catalog() can hand out a span of rows.
constexpr std::array<std::string_view, 40> ROW_TYPES = {
    "stereoWidth", "saturation", "saturation", "tremolo",    "tremolo",    "phaser",     "phaser",
    "phaser",      "phaser",     "phaser",     "phaser",     "flanger",    "flanger",    "flanger",
    "flanger",     "flanger",    "chorus",     "chorus",     "chorus",     "chorus",     "delay",
    "delay",       "delay",      "reverb",     "reverb",     "reverb",     "reverb",     "gate",
    "gate",        "gate",       "gate",       "limiter",    "limiter",    "compressor", "compressor",
    "compressor",  "compressor", "compressor", "compressor", "gain"};

// Row i belongs to the type at ROW_TYPES[i], so a row added, removed or moved here needs the same
// change there. Order within a run matters too: process_phaser reads params[2] as its stage count,
// the third phaser row.
constexpr std::array<ParamRow, 40> ROWS = {{
    {"width", 0.0f, 2.0f, 1.3f},
    {"driveDb", 0.0f, 36.0f, 12.0f},
    {"mix", 0.0f, 1.0f, 1.0f},
    {"rateHz", 0.1f, 20.0f, 5.0f},
    {"depth", 0.0f, 1.0f, 0.5f},
    {"rateHz", 0.05f, 10.0f, 0.5f},
    {"depth", 0.0f, 1.0f, 0.7f},
    {"stages", 2.0f, 12.0f, 4.0f},
    {"feedback", 0.0f, 0.95f, 0.3f},
    {"baseFrequencyHz", 50.0f, 4000.0f, 400.0f},
    {"mix", 0.0f, 1.0f, 0.5f},
    {"rateHz", 0.05f, 10.0f, 0.3f},
    {"depthMs", 0.1f, 10.0f, 2.0f},
    {"delayMs", 0.1f, 20.0f, 1.0f},
    {"feedback", -0.95f, 0.95f, 0.5f},
    {"mix", 0.0f, 1.0f, 0.5f},
    {"rateHz", 0.05f, 10.0f, 0.8f},
    {"depthMs", 0.1f, 20.0f, 3.0f},
    {"delayMs", 1.0f, 50.0f, 20.0f},
    {"mix", 0.0f, 1.0f, 0.5f},
    {"timeMs", 1.0f, 2000.0f, 350.0f},
    {"feedback", 0.0f, 0.95f, 0.35f},
    {"mix", 0.0f, 1.0f, 0.3f},
    {"decaySeconds", 0.1f, 12.0f, 2.0f},
    {"preDelayMs", 0.0f, 200.0f, 10.0f},
    {"damping", 0.0f, 1.0f, 0.4f},
    {"mix", 0.0f, 1.0f, 0.3f},
    {"thresholdDb", -90.0f, 0.0f, -45.0f},
    {"attackMs", 0.1f, 200.0f, 5.0f},
    {"releaseMs", 5.0f, 2000.0f, 150.0f},
    {"ratio", 1.0f, 20.0f, 6.0f},
    {"ceilingDb", -24.0f, 0.0f, -1.0f},
    {"releaseMs", 5.0f, 1000.0f, 60.0f},
    {"thresholdDb", -60.0f, 0.0f, -18.0f},
    {"ratio", 1.0f, 20.0f, 3.0f},
    {"attackMs", 0.1f, 500.0f, 10.0f},
    {"releaseMs", 5.0f, 2000.0f, 120.0f},
    {"kneeDb", 0.0f, 40.0f, 6.0f},
    {"makeupDb", 0.0f, 24.0f, 0.0f},
    {"gainDb", -36.0f, 24.0f, 0.0f},
}};

constexpr std::array<CatalogEntry, 40> make_table() {
  std::array<CatalogEntry, 40> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = {ROW_TYPES[i], ROWS[i]};
  return table;
}
constexpr auto TABLE = make_table();

}  // namespace

std::span<const CatalogEntry> catalog_table() { return TABLE; }

std::span<const ParamRow> catalog(std::string_view type) {
  const auto first = std::find(ROW_TYPES.begin(), ROW_TYPES.end(), type);
  if (first == ROW_TYPES.end()) return {};
  // For "delay" the first match is at 20 and the next other name at 23, so rows 20 to 22 come
  // back. A run split in two would lose its second part.
  const auto last = std::find_if(first, ROW_TYPES.end(), [&](std::string_view t) { return t != type; });
  const auto begin = static_cast<std::size_t>(first - ROW_TYPES.begin());
  return std::span<const ParamRow>(ROWS).subspan(begin, static_cast<std::size_t>(last - first));
}

// The index counts from the start of the type's run: "mix" is 2 for delay but 3 for chorus.
std::optional<std::size_t> param_index(std::string_view type, std::string_view name) {
  const auto rows = catalog(type);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name == name) return i;
  }
  return std::nullopt;
}

// The longest runs, phaser and compressor, fill all six slots; a seventh row would write past the
// array unless MAX_PARAMS grew. Slots beyond a shorter run stay 0. A NaN given for "width" becomes
// 0, the row's minimum, not its default 1.3.
InsertParams normalise(std::string_view type, const std::map<std::string, float>& params) {
  InsertParams values{};
  const auto rows = catalog(type);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto found = params.find(std::string(rows[i].name));
    const float value = found == params.end() ? rows[i].default_value : found->second;
    // fmax/fmin so that a NaN can never pass the clamp.
    values[i] = std::fmin(std::fmax(value, rows[i].min), rows[i].max);
  }
  return values;
}

}  // namespace native_engine::effects
