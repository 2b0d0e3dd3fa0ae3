#include "engine/protocol/client_reader.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_record.h"

namespace native_engine::protocol {

namespace {

using harmalux::json::Field;
using harmalux::json::field;
using harmalux::json::Member;
using harmalux::json::Outcome;
using harmalux::json::Presence;
using harmalux::json::Problem;
using harmalux::json::read_record;
using harmalux::json::Value;
using M = ClientMessage;

constexpr auto defaulted = Presence::defaulted;

constexpr harmalux::json::Variants KINDS{"type", "internally tagged enum ClientMessage", CLIENT_KIND_NAMES};

}  // namespace

namespace {
Outcome read_sends(const Value& value, LaneMixSpec& lane) {
  auto map = wire::number_map(value);
  if (!map) return std::unexpected(std::move(map.error()));
  lane.sends = std::move(*map);
  return {};
}
}  // namespace

// Field tables of the kinds and the mix records, in their declaration order.
Outcome read_into(const Value& value, LaneMixSpec& out) {
  static constexpr std::array<Field<LaneMixSpec>, 7> fields{
      field<&LaneMixSpec::id>("id"),     field<&LaneMixSpec::gain>("gain"),
      field<&LaneMixSpec::pan>("pan"),   field<&LaneMixSpec::mute>("mute"),
      field<&LaneMixSpec::solo>("solo"), Field<LaneMixSpec>{"sends", defaulted, read_sends},
      field<&LaneMixSpec::inserts>("inserts", defaulted)};
  return read_record(value, out, "struct LaneMixSpec", fields);
}

Outcome read_into(const Value& value, BusMixSpec& out) {
  static constexpr std::array<Field<BusMixSpec>, 3> fields{field<&BusMixSpec::id>("id"),
                                                           field<&BusMixSpec::return_level>("returnLevel"),
                                                           field<&BusMixSpec::inserts>("inserts", defaulted)};
  return read_record(value, out, "struct BusMixSpec", fields);
}

namespace {

template <class K, std::size_t N>
Outcome read_kind(const Value& value, K& out, std::string_view name, const std::array<Field<K>, N>& fields) {
  return read_record(value, out, name, fields);
}

Outcome read_fields(const Value& v, M::SetBuffer& m) {
  return read_kind(v, m, "struct variant ClientMessage::SetBuffer", std::array{field<&M::SetBuffer::frames>("frames")});
}
Outcome read_fields(const Value& v, M::SetExclusiveOutput& m) {
  return read_kind(v, m, "struct variant ClientMessage::SetExclusiveOutput",
                   std::array{field<&M::SetExclusiveOutput::on>("on")});
}
Outcome read_fields(const Value& v, M::SetOutputDevice& m) {
  return read_kind(v, m, "struct variant ClientMessage::SetOutputDevice",
                   std::array{field<&M::SetOutputDevice::name>("name")});
}
Outcome read_fields(const Value& v, M::SetPreset& m) {
  return read_kind(v, m, "struct variant ClientMessage::SetPreset", std::array{field<&M::SetPreset::name>("name")});
}
Outcome read_fields(const Value& v, M::SetVolume& m) {
  return read_kind(v, m, "struct variant ClientMessage::SetVolume", std::array{field<&M::SetVolume::value>("value")});
}
Outcome read_fields(const Value& v, M::NoteOn& m) {
  return read_kind(v, m, "struct variant ClientMessage::NoteOn",
                   std::array{field<&M::NoteOn::pitch>("pitch"), field<&M::NoteOn::velocity>("velocity")});
}
Outcome read_fields(const Value& v, M::NoteOff& m) {
  return read_kind(v, m, "struct variant ClientMessage::NoteOff", std::array{field<&M::NoteOff::pitch>("pitch")});
}
Outcome read_fields(const Value& v, M::SetMidiThrough& m) {
  return read_kind(v, m, "struct variant ClientMessage::SetMidiThrough",
                   std::array{field<&M::SetMidiThrough::enabled>("enabled")});
}
Outcome read_fields(const Value& v, M::UseGm& m) {
  return read_kind(v, m, "struct variant ClientMessage::UseGm",
                   std::array{field<&M::UseGm::program>("program"), field<&M::UseGm::bank>("bank")});
}
Outcome read_fields(const Value& v, M::SetProject& m) {
  return read_kind(v, m, "struct variant ClientMessage::SetProject",
                   std::array{field<&M::SetProject::project>("project")});
}
Outcome read_fields(const Value& v, M::SetMix& m) {
  return read_kind(v, m, "struct variant ClientMessage::SetMix",
                   std::array{field<&M::SetMix::lanes>("lanes"), field<&M::SetMix::buses>("buses", defaulted),
                              field<&M::SetMix::master>("master"),
                              field<&M::SetMix::master_inserts>("masterInserts", defaulted)});
}
Outcome read_fields(const Value& v, M::SetLiveLane& m) {
  return read_kind(v, m, "struct variant ClientMessage::SetLiveLane",
                   std::array{field<&M::SetLiveLane::lane>("lane", defaulted)});
}
Outcome read_fields(const Value& v, M::OpenInput& m) {
  return read_kind(v, m, "struct variant ClientMessage::OpenInput",
                   std::array{field<&M::OpenInput::device>("device", defaulted)});
}
Outcome read_fields(const Value& v, M::SetMonitorLane& m) {
  return read_kind(v, m, "struct variant ClientMessage::SetMonitorLane",
                   std::array{field<&M::SetMonitorLane::lane>("lane", defaulted)});
}
Outcome read_fields(const Value& v, M::RecordStart& m) {
  return read_kind(v, m, "struct variant ClientMessage::RecordStart",
                   std::array{field<&M::RecordStart::lane>("lane"), field<&M::RecordStart::free>("free", defaulted)});
}
Outcome read_fields(const Value& v, M::FetchTake& m) {
  return read_kind(v, m, "struct variant ClientMessage::FetchTake", std::array{field<&M::FetchTake::id>("id")});
}
Outcome read_fields(const Value& v, M::SetVirtualMidi& m) {
  return read_kind(v, m, "struct variant ClientMessage::SetVirtualMidi",
                   std::array{field<&M::SetVirtualMidi::enabled>("enabled")});
}
Outcome read_fields(const Value& v, M::PluginParams& m) {
  return read_kind(v, m, "struct variant ClientMessage::PluginParams", std::array{field<&M::PluginParams::key>("key")});
}
Outcome read_fields(const Value& v, M::SetPluginParam& m) {
  return read_kind(v, m, "struct variant ClientMessage::SetPluginParam",
                   std::array{field<&M::SetPluginParam::key>("key"), field<&M::SetPluginParam::id>("id"),
                              field<&M::SetPluginParam::value>("value")});
}
Outcome read_fields(const Value& v, M::PluginState& m) {
  return read_kind(v, m, "struct variant ClientMessage::PluginState", std::array{field<&M::PluginState::key>("key")});
}
Outcome read_ticket(const Value& value, M::RunJob& out) {
  auto ticket = std::make_unique<jobs::JobTicket>();
  if (auto read = read_into(value, *ticket); !read) return read;
  out.job = std::move(ticket);
  return {};
}
Outcome read_fields(const Value& v, M::RunJob& m) {
  return read_kind(v, m, "struct variant ClientMessage::RunJob",
                   std::array{Field<M::RunJob>{"job", Presence::required, read_ticket}});
}
Outcome read_fields(const Value& v, M::OpenPluginWindow& m) {
  return read_kind(v, m, "struct variant ClientMessage::OpenPluginWindow",
                   std::array{field<&M::OpenPluginWindow::key>("key"), field<&M::OpenPluginWindow::title>("title")});
}
Outcome read_fields(const Value& v, M::Play& m) {
  return read_kind(v, m, "struct variant ClientMessage::Play", std::array{field<&M::Play::from>("from")});
}
// Kinds without fields ignore every other member.
template <class K>
  requires std::is_empty_v<K>
Outcome read_fields(const Value&, K&) {
  return {};
}

template <std::size_t I>
Outcome read_kind_at(const Value& value, M::Kind& out) {
  // Assigned rather than emplaced: the kinds' nested records are not default-constructible in place.
  out = std::variant_alternative_t<I, M::Kind>{};
  return read_fields(value, std::get<I>(out));
}

using KindReader = Outcome (*)(const Value&, M::Kind&);

template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> kind_readers(std::index_sequence<I...>) {
  return {&read_kind_at<I>...};
}

constexpr auto KIND_READERS = kind_readers(std::make_index_sequence<std::variant_size_v<M::Kind>>{});

// Reads the document once "type" is known; `trailing` is the problem of text after the value,
// reported only when the message itself reads.
std::expected<ClientMessage, std::string> read_document(std::string_view text, const Value& document,
                                                        std::optional<std::size_t> kind,
                                                        const std::optional<Problem>& trailing) {
  auto fail = [&](const Problem& problem) { return std::unexpected(harmalux::json::describe(text, problem)); };
  if (document.kind() != harmalux::json::Kind::Object) {
    return fail(harmalux::json::invalid_type(document, KINDS.enum_name));
  }
  if (!kind) return fail(harmalux::json::missing_field(KINDS.tag, document));
  ClientMessage message{M::Stop{}};
  if (auto read = KIND_READERS[*kind](document, message.kind); !read) {
    // The kind's fields are read from the whole object once it is collected: the reader stopped at
    // its end, wherever in it the problem lies.
    Problem problem = std::move(read.error());
    problem.offset = document.end();
    return fail(problem);
  }
  if (trailing) return fail(*trailing);
  return message;
}

constexpr std::size_t SET_PROJECT = 11;
static_assert(std::is_same_v<std::variant_alternative_t<SET_PROJECT, M::Kind>, M::SetProject>);

// A project as pages write it, "type" first, read straight from the text in one pass: the large
// message pays for no document. Anything else, and any text that does not read this way, goes
// through the document reader below, which alone describes problems.
std::optional<ClientMessage> read_project_directly(std::string_view text) {
  using harmalux::json::Cursor;
  using harmalux::json::Kind;
  Cursor in(text);
  Kind kind{};
  std::string_view key;
  Value tag;
  if (!in.peek(kind) || kind != Kind::Object || !in.enter()) return std::nullopt;
  if (in.next_member(true, key) != Cursor::Step::next || key != KINDS.tag || !in.scalar(tag) ||
      tag.kind() != Kind::String || tag.as_string() != CLIENT_KIND_NAMES[SET_PROJECT]) {
    return std::nullopt;
  }
  M::SetProject set;
  bool read = false;
  for (;;) {
    const auto step = in.next_member(false, key);
    if (step == Cursor::Step::end) break;
    if (step == Cursor::Step::fault || key == KINDS.tag) return std::nullopt;
    if (key != "project") {
      if (!in.skip()) return std::nullopt;
      continue;
    }
    if (read || !stream_into(in, set.project)) return std::nullopt;
    read = true;
  }
  if (!read || !in.at_end()) return std::nullopt;
  return ClientMessage{std::move(set)};
}

}  // namespace

std::optional<Problem> not_an_object(std::string_view text) {
  const std::size_t at = text.find_first_not_of(" \t\n\r");
  if (at == std::string_view::npos || text[at] == '{') return std::nullopt;
  const char c = text[at];
  std::string_view found;
  if (c == '[') {
    found = "sequence";
  } else if (c == '"') {
    found = "string";
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    found = "number";
  } else if (c == 't' || c == 'f') {
    found = "boolean";
  } else if (c == 'n') {
    found = "null";
  } else {
    return Problem{"expected value", at + 1};
  }
  return Problem{fmt::format("invalid type: {}, expected {}", found, KINDS.enum_name), at + 1};
}

std::expected<ClientMessage, std::string> read_client_message(std::string_view text) {
  if (auto refused = not_an_object(text)) return std::unexpected(harmalux::json::describe(text, *refused));
  if (auto project = read_project_directly(text)) return std::move(*project);
  std::optional<std::size_t> kind;
  bool seen = false;
  // "type" is checked as soon as it is read, so that a wrong tag is reported before later faults.
  const harmalux::json::MemberHook hook = [&](const Member& member) -> std::optional<Problem> {
    if (member.key != KINDS.tag) return std::nullopt;
    if (seen) return harmalux::json::duplicate_field(KINDS.tag, member);
    seen = true;
    auto index = harmalux::json::read_variant_name(member.value, KINDS);
    if (!index) return std::move(index.error());
    kind = *index;
    return std::nullopt;
  };
  auto document = harmalux::json::parse(text, hook);
  if (document) return read_document(text, *document, kind, std::nullopt);

  // Text after a complete value is the last problem to report: read the value alone first.
  static constexpr std::string_view TRAILING = "trailing characters";
  const Problem problem = std::move(document.error());
  if (problem.text != TRAILING || problem.offset == 0) {
    return std::unexpected(harmalux::json::describe(text, problem));
  }
  kind.reset();
  seen = false;
  auto value = harmalux::json::parse(text.substr(0, problem.offset - 1), hook);
  if (!value) return std::unexpected(harmalux::json::describe(text, problem));
  return read_document(text, *value, kind, problem);
}

}  // namespace native_engine::protocol
