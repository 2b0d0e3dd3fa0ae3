#include "engine/project/project_spec.h"

#include <array>
#include <string_view>

#include "engine/dsp/finite_level.h"

namespace native_engine::project {

using harmalux::json::Cursor;
using harmalux::json::field;
using harmalux::json::Field;
using harmalux::json::Kind;
using harmalux::json::Outcome;
using harmalux::json::Presence;
using harmalux::json::read_record;
using harmalux::json::stream_record;
using harmalux::json::Value;
namespace {

template <auto Member>
constexpr auto level(std::string_view key) {
  using R = typename harmalux::json::detail::MemberOf<Member>::Record;
  return Field<R>{key, Presence::required,
                  [](const Value& value, R& record) -> Outcome {
                    float read = 0;
                    if (auto outcome = harmalux::json::read_into(value, read); !outcome) return outcome;
                    record.*Member = dsp::finite_or_zero(read);
                    return {};
                  },
                  [](Cursor& in, R& record) {
                    float read = 0;
                    if (!harmalux::json::stream_into(in, read)) return false;
                    record.*Member = dsp::finite_or_zero(read);
                    return true;
                  }};
}

Outcome read_sends(const Value& value, LaneSpec& lane) {
  auto map = wire::number_map(value);
  if (!map) return std::unexpected(std::move(map.error()));
  for (auto& [bus, send] : *map) send = dsp::finite_or_zero(send);
  lane.sends = std::move(*map);
  return {};
}

constexpr std::array<Field<ClipSpec>, 5> CLIP_FIELDS = {
    field<&ClipSpec::key>("key"),       field<&ClipSpec::start>("start"), field<&ClipSpec::offset>("offset"),
    field<&ClipSpec::length>("length"), level<&ClipSpec::gain>("gain"),
};

constexpr std::array<Field<NoteSpec>, 4> NOTE_FIELDS = {
    field<&NoteSpec::on>("on"),
    field<&NoteSpec::off>("off"),
    field<&NoteSpec::pitch>("pitch"),
    field<&NoteSpec::velocity>("velocity"),
};

constexpr std::array<Field<PointSpec>, 3> POINT_FIELDS = {
    field<&PointSpec::time>("time"),
    field<&PointSpec::value>("value"),  // clamped to the automation's bounds when played
    field<&PointSpec::curve>("curve", Presence::defaulted),
};

constexpr std::array<Field<AutomationSpec>, 7> AUTOMATION_FIELDS = {
    field<&AutomationSpec::target>("target"),
    field<&AutomationSpec::bus_id>("busId", Presence::defaulted),
    field<&AutomationSpec::insert_id>("insertId", Presence::defaulted),
    field<&AutomationSpec::param>("param", Presence::defaulted),
    level<&AutomationSpec::min>("min"),
    level<&AutomationSpec::max>("max"),
    field<&AutomationSpec::points>("points"),
};

constexpr std::array<Field<BusSpec>, 3> BUS_FIELDS = {
    field<&BusSpec::id>("id"),
    level<&BusSpec::return_level>("returnLevel"),
    field<&BusSpec::inserts>("inserts", Presence::defaulted),
};

constexpr std::array<Field<LaneSpec>, 11> LANE_FIELDS = {
    field<&LaneSpec::id>("id"),
    level<&LaneSpec::gain>("gain"),
    field<&LaneSpec::pan>("pan"),  // clamped to -1…+1 when played
    field<&LaneSpec::mute>("mute"),
    field<&LaneSpec::solo>("solo"),
    field<&LaneSpec::clips>("clips", Presence::defaulted),
    field<&LaneSpec::instrument>("instrument", Presence::defaulted),
    field<&LaneSpec::notes>("notes", Presence::defaulted),
    field<&LaneSpec::inserts>("inserts", Presence::defaulted),
    Field<LaneSpec>{"sends", Presence::defaulted, read_sends},
    field<&LaneSpec::automation>("automation", Presence::defaulted),
};

constexpr std::array<Field<ProjectSpec>, 3> PROJECT_FIELDS = {
    field<&ProjectSpec::lanes>("lanes"),
    field<&ProjectSpec::buses>("buses", Presence::defaulted),
    field<&ProjectSpec::master_inserts>("masterInserts", Presence::defaulted),
};

}  // namespace

Outcome read_into(const Value& value, ClipSpec& clip) {
  return read_record(value, clip, "struct ClipSpec", CLIP_FIELDS);
}
bool stream_into(Cursor& in, ClipSpec& clip) { return stream_record<CLIP_FIELDS>(in, clip); }

Outcome read_into(const Value& value, NoteSpec& note) {
  return read_record(value, note, "struct NoteSpec", NOTE_FIELDS);
}
bool stream_into(Cursor& in, NoteSpec& note) { return stream_record<NOTE_FIELDS>(in, note); }

Outcome read_into(const Value& value, PointSpec& point) {
  return read_record(value, point, "struct PointSpec", POINT_FIELDS);
}
bool stream_into(Cursor& in, PointSpec& point) { return stream_record<POINT_FIELDS>(in, point); }

Outcome read_into(const Value& value, AutomationSpec& automation) {
  return read_record(value, automation, "struct AutomationSpec", AUTOMATION_FIELDS);
}
bool stream_into(Cursor& in, AutomationSpec& automation) { return stream_record<AUTOMATION_FIELDS>(in, automation); }

Outcome read_into(const Value& value, InstrumentSpec& instrument) {
  static constexpr std::array<std::string_view, 3> KINDS = {"synth", "gm", "native"};
  static constexpr harmalux::json::Variants VARIANTS{"kind", "internally tagged enum InstrumentSpec", KINDS, true};
  static constexpr std::array<Field<InstrumentSpec::Synth>, 1> SYNTH = {
      field<&InstrumentSpec::Synth::preset>("preset")};
  static constexpr std::array<Field<InstrumentSpec::Gm>, 2> GM = {
      field<&InstrumentSpec::Gm::program>("program"), field<&InstrumentSpec::Gm::bank>("bank")};
  static constexpr std::array<Field<InstrumentSpec::Native>, 2> NATIVE = {
      field<&InstrumentSpec::Native::plugin_id>("pluginId"),
      field<&InstrumentSpec::Native::plugin_state>("pluginState", Presence::defaulted)};

  const auto kind = harmalux::json::read_tag(value, VARIANTS);
  if (!kind) return std::unexpected(kind.error());
  // In the array form the tag is the first element.
  const std::size_t skip = value.kind() == Kind::Array ? 1 : 0;
  const auto read_variant = [&](auto variant, std::string_view name, const auto& fields) -> Outcome {
    if (auto read = read_record(value, variant, name, fields, skip); !read) return read;
    instrument.kind = std::move(variant);
    return {};
  };
  switch (*kind) {
    case 0: return read_variant(InstrumentSpec::Synth{}, "struct variant InstrumentSpec::Synth", SYNTH);
    case 1: return read_variant(InstrumentSpec::Gm{}, "struct variant InstrumentSpec::Gm", GM);
    default: return read_variant(InstrumentSpec::Native{}, "struct variant InstrumentSpec::Native", NATIVE);
  }
}

Outcome read_into(const Value& value, LaneSpec& lane) {
  return read_record(value, lane, "struct LaneSpec", LANE_FIELDS);
}
bool stream_into(Cursor& in, LaneSpec& lane) { return stream_record<LANE_FIELDS>(in, lane); }

Outcome read_into(const Value& value, BusSpec& bus) {
  return read_record(value, bus, "struct BusSpec", BUS_FIELDS);
}
bool stream_into(Cursor& in, BusSpec& bus) { return stream_record<BUS_FIELDS>(in, bus); }

Outcome read_into(const Value& value, ProjectSpec& project) {
  return read_record(value, project, "struct ProjectSpec", PROJECT_FIELDS);
}
bool stream_into(Cursor& in, ProjectSpec& project) { return stream_record<PROJECT_FIELDS>(in, project); }

}  // namespace native_engine::project
