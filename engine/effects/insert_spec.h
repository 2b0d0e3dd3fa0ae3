#pragma once
// One insert effect of a lane, a bus or the master chain, and one band of the equaliser insert,
// as pages describe them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace native_engine::effects {

struct EqBandSpec {
  std::string type;  // filter kind name; unknown names give a band that does nothing
  float frequency = 0;  // Hz
  float gain = 0;       // dB
  float q = 0;
  bool enabled = false;

  bool operator==(const EqBandSpec&) const = default;
};

struct InsertSpec {
  std::string id;
  std::string type;  // see insert_catalog.h; any string is accepted
  bool enabled = false;
  std::map<std::string, float> params;  // catalog names, or range settings
  std::vector<EqBandSpec> eq_bands;     // "eqBands"
  std::optional<std::string> plugin_id;     // "pluginId", for "native"
  std::optional<std::string> plugin_state;  // "pluginState", standard Base64

  bool operator==(const InsertSpec&) const = default;
};

// Object or array form; texts name "struct EqBandSpec" and "struct InsertSpec".
harmalux::json::Outcome read_into(const harmalux::json::Value& value, EqBandSpec& band);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, InsertSpec& insert);

}  // namespace native_engine::effects
