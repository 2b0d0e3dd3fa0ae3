/*
 * Turns a ServerMessage into one JSON object. json opens the object and writes the type, then the
 * visit picks the write_fields overload that matches the alternative held. Those overloads add
 * members to the object already open, while helpers such as write_media write a complete nested
 * value, so their caller must have written its key or be inside an array. The order of the calls
 * is the order of the members in the text.
 */
#include "engine/protocol/server_json.h"

#include <string_view>
#include <variant>

#include "base/json_writer.h"

namespace native_engine::protocol {

namespace {

using harmalux::json::Writer;
using M = ServerMessage;

// Joins several lambdas into one callable for std::visit. The visit compiles only if each
// alternative finds a matching call, so a new state can't be added to a variant without a branch
// here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Writes its own key, unlike the object helpers below. An empty list still gives the member, as
// [].
void strings(Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& text : list) w.string(text);
  w.end_array();
}

// The key goes out before the test, so an absent text leaves "error":null, say, rather than no
// member at all.
void optional_string(Writer& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text) w.string(*text);
  else w.null();
}

// The variant becomes a "state" word in an object. Only a failure has a second member, so a page
// should look for "message" only after reading "failed".
void write_sound_font(Writer& w, const SoundFontInfo& info) {
  w.begin_object();
  std::visit(Overloaded{[&](const SoundFontInfo::Missing&) { w.key("state").string("missing"); },
                        [&](const SoundFontInfo::Loading&) { w.key("state").string("loading"); },
                        [&](const SoundFontInfo::Ready&) { w.key("state").string("ready"); },
                        [&](const SoundFontInfo::Failed& f) {
                          w.key("state").string("failed").key("message").string(f.message);
                        }},
             info.state);
  w.end_object();
}

// "kind" tells the reader which members follow: "preset" for a synth, "program" and "bank" for gm.
// The two sets never appear together.
void write_instrument(Writer& w, const InstrumentInfo& info) {
  w.begin_object();
  std::visit(Overloaded{[&](const InstrumentInfo::Synth& s) { w.key("kind").string("synth").key("preset").string(s.preset); },
                        [&](const InstrumentInfo::Gm& g) {
                          w.key("kind").string("gm").key("program").unsigned_integer(g.program);
                          w.key("bank").unsigned_integer(g.bank);
                        }},
             info.kind);
  w.end_object();
}

// "loading" is a count while its neighbours are lists: one ready key "a", two loading and no
// failure give {"ready":["a"],"loading":2,"failed":[]}.
void write_media(Writer& w, const MediaInfo& media) {
  w.begin_object();
  strings(w, "ready", media.ready);
  w.key("loading").unsigned_integer(media.loading);
  w.key("failed").begin_array();
  for (const auto& failure : media.failed) {
    w.begin_object().key("key").string(failure.key).key("message").string(failure.message).end_object();
  }
  w.end_array();
  w.end_object();
}

void write_plugin(Writer& w, const plugins::PluginInfo& p) {
  w.begin_object().key("id").string(p.id).key("name").string(p.name).key("vendor").string(p.vendor);
  w.key("kind").string(p.kind).key("format").string(p.format).end_object();
}

// The field is called default_value because default is a reserved word in C++; the page sees it as
// "default".
void write_param(Writer& w, const plugins::ParamInfo& p) {
  w.begin_object().key("id").unsigned_integer(p.id).key("name").string(p.name);
  w.key("min").f32(p.min).key("max").f32(p.max).key("default").f32(p.default_value).key("value").f32(p.value);
  w.key("unit").string(p.unit).end_object();
}

void write_note_latency(Writer& w, const meter::NoteLatency& n) {
  w.begin_object().key("lastMs").f32(n.last_ms).key("avgMs").f32(n.avg_ms).key("maxMs").f32(n.max_ms);
  w.key("count").unsigned_integer(n.count).end_object();
}

// The members are listed by hand, so a field added to Hello stays out of the JSON until it gets a
// line here. A bare key must be followed by exactly one value, which is why each nested helper is
// called directly after its key.
void write_fields(Writer& w, const M::Hello& h) {
  w.key("version").string(h.version);
  w.key("sampleRate").unsigned_integer(h.sample_rate);
  w.key("bufferFrames").unsigned_integer(h.buffer_frames);
  // The pair is written as an array, smallest first: 64 and 2048 become [64,2048].
  w.key("bufferRange").optional(h.buffer_range, [](Writer& out, const auto& range) {
    out.begin_array().unsigned_integer(range[0]).unsigned_integer(range[1]).end_array();
  });
  w.key("outputDevice").string(h.output_device);
  strings(w, "outputDevices", h.output_devices);
  w.key("driver").string(h.driver);
  w.key("exclusiveOutput").optional(h.exclusive_output, [](Writer& out, bool on) { out.boolean(on); });
  strings(w, "midiInputs", h.midi_inputs);
  strings(w, "midiBusy", h.midi_busy);
  strings(w, "midiWaiting", h.midi_waiting);
  w.key("presets").begin_array();
  for (const auto& preset : h.presets) {
    w.begin_object().key("name").string(preset.name).key("label").string(preset.label).end_object();
  }
  w.end_array();
  w.key("preset").string(h.preset);
  w.key("volume").f32(h.volume);
  w.key("midiThrough").boolean(h.midi_through);
  w.key("instrument");
  write_instrument(w, h.instrument);
  w.key("soundFont");
  write_sound_font(w, h.sound_font);
  w.key("media");
  write_media(w, h.media);
  w.key("project").optional(h.project, [](Writer& out, const ProjectInfo& p) {
    out.begin_object().key("lanes").unsigned_integer(p.lanes).key("missing").unsigned_integer(p.missing).end_object();
  });
  w.key("input").optional(h.input, [](Writer& out, const InputStatus& i) {
    out.begin_object().key("device").string(i.device).key("sampleRate").unsigned_integer(i.sample_rate);
    out.key("channels").unsigned_integer(i.channels).key("latencyMs").f32(i.latency_ms);
    out.key("recording").boolean(i.recording).end_object();
  });
  strings(w, "inputDevices", h.input_devices);
  w.key("virtualMidi");
  // Must write one whole value, as the key before it is already out.
  midi::write_json(w, h.virtual_midi);
  w.key("plugins").begin_array();
  for (const auto& plugin : h.plugins) write_plugin(w, plugin);
  w.end_array();
  strings(w, "jobs", h.jobs);
}

void write_fields(Writer& w, const M::PluginParams& m) {
  w.key("key").string(m.key).key("params").begin_array();
  for (const auto& param : m.params) write_param(w, param);
  w.end_array();
}

void write_fields(Writer& w, const M::Job& m) {
  w.key("id").string(m.id).key("state").string(m.state);
  optional_string(w, "error", m.error);
}

// The state is already Base64 text, so it goes out as an ordinary string with no encoding step
// here.
void write_fields(Writer& w, const M::PluginState& m) { w.key("key").string(m.key).key("state").string(m.state); }

// Nothing to add: the message is just {"type":"projectTaken"}. The empty overload is still needed,
// since the visit in json has to compile for this alternative too.
void write_fields(Writer&, const M::ProjectTaken&) {}

void write_fields(Writer& w, const M::Stats& m) {
  w.key("voices").unsigned_integer(m.voices).key("cpuLoad").f32(m.cpu_load);
  // The chain ends on a key because write_note_latency supplies the value; nothing may be written
  // between the two.
  w.key("outputLatencyMs").f32(m.output_latency_ms).key("noteLatency");
  write_note_latency(w, m.note_latency);
  w.key("xruns").unsigned_integer(m.xruns).key("position").f64(m.position).key("playing").boolean(m.playing);
  w.key("inputPeak").f32(m.input_peak);
}

void write_fields(Writer& w, const M::Midi& m) {
  w.key("input").string(m.input).key("bytes").begin_array();
  // The bytes go out as decimal numbers, not as text: 90 3C 64 in hex becomes [144,60,100].
  for (const std::uint8_t byte : m.bytes) w.unsigned_integer(byte);
  w.end_array();
  w.key("projectTime").optional(m.project_time, [](Writer& out, double t) { out.f64(t); });
}

// Describes a take without its audio. The header built by take_frame holds only an id, so lane,
// start and length reach the page through this message.
void write_fields(Writer& w, const M::Take& m) {
  w.key("id").string(m.id).key("lane").string(m.lane).key("start").f64(m.start);
  w.key("sampleRate").unsigned_integer(m.sample_rate).key("frames").unsigned_integer(m.frames);
}

void write_fields(Writer& w, const M::Error& m) { w.key("message").string(m.message); }

}  // namespace

// The type name comes from the variant's index and the fields from its alternative, so the two
// agree only while SERVER_KIND_NAMES keeps the order of ServerMessage::Kind.
std::string json(const ServerMessage& message) {
  Writer w;
  w.begin_object().key("type").string(kind_name(message));
  std::visit([&](const auto& fields) { write_fields(w, fields); }, message.kind);
  w.end_object();
  return w.take();
}

}  // namespace native_engine::protocol
