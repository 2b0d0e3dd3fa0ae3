#pragma once
// The project as a page sends it: lanes with clips, notes, an instrument, inserts, sends and
// automation; buses; the master chain. Plain values, compared field by field.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "engine/effects/insert_spec.h"
#include "engine/wire/number_map.h"

namespace native_engine::project {

using effects::InsertSpec;

struct ClipSpec {
  std::string key;  // media key of the decoded audio
  double start = 0;
  double offset = 0;  // seconds into the source that sound at start
  double length = 0;
  float gain = 0;  // linear; 0 or less: the clip is skipped

  bool operator==(const ClipSpec&) const = default;
};

struct NoteSpec {
  double on = 0;
  double off = 0;
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 0;

  bool operator==(const NoteSpec&) const = default;
};

struct PointSpec {
  double time = 0;
  float value = 0;
  std::string curve;  // "step" holds until the next point; anything else ramps

  bool operator==(const PointSpec&) const = default;
};

struct AutomationSpec {
  std::string target;  // "volume", "pan", "send", "insertParam"; anything else is inert
  std::optional<std::string> bus_id;
  std::optional<std::string> insert_id;
  std::optional<std::string> param;
  float min = 0;
  float max = 0;
  std::vector<PointSpec> points;

  bool operator==(const AutomationSpec&) const = default;
};

struct InstrumentSpec {
  struct Synth {
    std::string preset;
    bool operator==(const Synth&) const = default;
  };
  struct Gm {
    std::uint8_t program = 0;
    std::uint16_t bank = 0;
    bool operator==(const Gm&) const = default;
  };
  struct Native {
    std::string plugin_id;
    std::optional<std::string> plugin_state;  // standard Base64
    bool operator==(const Native&) const = default;
  };

  std::variant<Synth, Gm, Native> kind;

  bool operator==(const InstrumentSpec&) const = default;
};

struct LaneSpec {
  std::string id;
  float gain = 0;
  float pan = 0;
  bool mute = false;
  bool solo = false;
  std::vector<ClipSpec> clips;
  std::optional<InstrumentSpec> instrument;
  std::vector<NoteSpec> notes;
  std::vector<InsertSpec> inserts;
  wire::NumberMap sends;  // bus id -> level
  std::vector<AutomationSpec> automation;

  bool operator==(const LaneSpec&) const = default;
};

struct BusSpec {
  std::string id;
  float return_level = 0;
  std::vector<InsertSpec> inserts;

  bool operator==(const BusSpec&) const = default;
};

struct ProjectSpec {
  std::vector<LaneSpec> lanes;
  std::vector<BusSpec> buses;
  std::vector<InsertSpec> master_inserts;

  bool operator==(const ProjectSpec&) const = default;
};

// Levels and pans (gains, pans, sends, return levels, automation values) that are not finite after
// reading count as 0.
harmalux::json::Outcome read_into(const harmalux::json::Value& value, ClipSpec& clip);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, NoteSpec& note);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, PointSpec& point);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, AutomationSpec& automation);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, InstrumentSpec& instrument);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, LaneSpec& lane);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, BusSpec& bus);
harmalux::json::Outcome read_into(const harmalux::json::Value& value, ProjectSpec& project);

// The same records read straight from text (harmalux::json::read_text_as); the instrument, the
// inserts and the sends, small beside the notes, are read as documents of their own.
bool stream_into(harmalux::json::Cursor& in, ClipSpec& clip);
bool stream_into(harmalux::json::Cursor& in, NoteSpec& note);
bool stream_into(harmalux::json::Cursor& in, PointSpec& point);
bool stream_into(harmalux::json::Cursor& in, AutomationSpec& automation);
bool stream_into(harmalux::json::Cursor& in, LaneSpec& lane);
bool stream_into(harmalux::json::Cursor& in, BusSpec& bus);
bool stream_into(harmalux::json::Cursor& in, ProjectSpec& project);

}  // namespace native_engine::project
