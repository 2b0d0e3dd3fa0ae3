/*
 * Reads an equaliser band or a whole insert from a JSON value, each through a constant table that
 * ties a key to a struct member and is handed to read_record. The quoted keys are the external
 * format, so a member can be renamed freely but a key cannot.
 */
#include "engine/effects/insert_spec.h"

#include "engine/wire/number_map.h"

namespace native_engine::effects {

using harmalux::json::field;
using harmalux::json::Field;
using harmalux::json::Outcome;
using harmalux::json::Presence;
using harmalux::json::Value;

Outcome read_into(const Value& value, EqBandSpec& band) {
  static constexpr std::array<Field<EqBandSpec>, 5> FIELDS = {
      field<&EqBandSpec::type>("type"),   field<&EqBandSpec::frequency>("frequency"),
      field<&EqBandSpec::gain>("gain"),   field<&EqBandSpec::q>("q"),
      field<&EqBandSpec::enabled>("enabled"),
  };
  return read_record(value, band, "struct EqBandSpec", FIELDS);
}

Outcome read_into(const Value& value, InsertSpec& insert) {
  static constexpr std::array<Field<InsertSpec>, 7> FIELDS = {
      field<&InsertSpec::id>("id"),
      field<&InsertSpec::type>("type"),
      field<&InsertSpec::enabled>("enabled"),
      Field<InsertSpec>{"params", Presence::defaulted,
                        [](const Value& v, InsertSpec& spec) -> Outcome {
                          // The map is assigned only once the conversion has succeeded; on failure
                          // the error is passed on and spec.params keeps what it held. Names and
                          // ranges are not checked here: normalise does the clamping.
                          auto map = wire::number_map(v);
                          if (!map) return std::unexpected(std::move(map.error()));
                          spec.params = std::move(*map);
                          return {};
                        }},
      field<&InsertSpec::eq_bands>("eqBands", Presence::defaulted),
      field<&InsertSpec::plugin_id>("pluginId", Presence::defaulted),
      field<&InsertSpec::plugin_state>("pluginState", Presence::defaulted),
  };
  return read_record(value, insert, "struct InsertSpec", FIELDS);
}

}  // namespace native_engine::effects
