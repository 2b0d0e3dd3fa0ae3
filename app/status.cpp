/*
 * Gathers what the status page shows and writes it as JSON, in two separate replies: a snapshot of
 * the engine's facts and the current levels. Without an engine, the snapshot carries only the
 * problem text and the levels only the stored output reading. The output levels are not measured
 * here: the tray animator stores them on its passes, and this code copies the latest ones.
 */
#include "app/status.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "base/json_writer.h"
#include "engine/midi/midi_text.h"
#include "engine/state/shared.h"

namespace harmalux_app {
namespace {

using harmalux::json::Writer;

// Gives Writer::string the (writer, value) shape that optional() is handed as its callback.
void write_text(Writer& out, const std::string& text) { out.string(text); }

void write_texts(Writer& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const auto& text : texts) out.string(text);
  out.end_array();
}

}  // namespace

// The engine is asked piece by piece, so the values can come from slightly different moments.
Status status_of(const AppState& state) {
  Status status;
  status.problem = state.problem;
  const auto& engine = state.engine;
  // Everything else keeps its default, so running stays false even when no problem text was set.
  if (!engine) return status;

  const auto info = engine->output_info();
  status.output_device = info.device;
  status.driver = info.driver;
  status.sample_rate = info.sample_rate;
  status.buffer_frames = info.frames;

  status.midi_inputs = engine->midi_input_lines();

  // Not const, so that the device names can be moved out of it below instead of copied.
  auto input = engine->input_view();
  if (input.device) status.audio_input = std::move(*input.device);
  status.recording = input.recording;
  status.testing_input = input.testing;
  status.input_devices = std::move(input.devices);
  status.preferred_input = std::move(input.preferred);

  status.plugins = engine->plugin_list().size();
  const auto keyboard = engine->keyboard_status();
  status.keyboard = std::holds_alternative<native_engine::midi::VirtualMidiReady>(keyboard);
  // If the keyboard is neither ready nor unavailable, keyboard stays false and no problem text is
  // given.
  if (const auto* unavailable = std::get_if<native_engine::midi::VirtualMidiUnavailable>(&keyboard)) {
    status.keyboard_problem = unavailable->message;
  }
  status.project_lanes = engine->project_lanes();
  status.note_count = engine->notes_count();
  if (const auto note = engine->last_heard_note()) {
    // Name, velocity and source in one line, so velocity 100 from "Keys" ends in "· 100 · Keys".
    status.last_note = fmt::format("{} · {} · {}", native_engine::midi::note_name(note->note), note->velocity, note->source);
  }
  // Reached only with an engine, so running means that there is an engine and no recorded problem.
  status.running = !status.problem;
  return status;
}

LevelsReply take_levels(AppState& state) {
  LevelsReply reply;
  {
    // The inner block ends this lock before the engine is asked for the input peak, so it is not
    // held across that call.
    const std::scoped_lock lock(state.levels.lock);
    reply.peak_left = state.levels.reading.peak_left;
    reply.peak_right = state.levels.reading.peak_right;
    reply.bands = state.levels.reading.bands;
  }
  // Taking resets the peak, so a second caller would get only what came in after the first one's
  // call. Without an engine it stays 0.
  if (state.engine) reply.input_peak = state.engine->take_input_peak();
  return reply;
}

std::string to_json(const Status& status) {
  Writer out;
  out.begin_object();
  out.key("running").boolean(status.running);
  out.key("problem").optional(status.problem, write_text);
  out.key("outputDevice").string(status.output_device);
  out.key("driver").string(status.driver);
  out.key("sampleRate").unsigned_integer(status.sample_rate);
  out.key("bufferFrames").unsigned_integer(status.buffer_frames);
  out.key("midiInputs");
  // Supplies the value for the key written just before, so nothing may be written between the two
  // calls.
  write_texts(out, status.midi_inputs);
  out.key("audioInput").optional(status.audio_input, write_text);
  out.key("recording").boolean(status.recording);
  out.key("testingInput").boolean(status.testing_input);
  out.key("inputDevices");
  write_texts(out, status.input_devices);
  out.key("preferredInput").optional(status.preferred_input, write_text);
  out.key("plugins").unsigned_integer(status.plugins);
  out.key("keyboard").boolean(status.keyboard);
  out.key("keyboardProblem").optional(status.keyboard_problem, write_text);
  out.key("projectLanes").optional(status.project_lanes, [](Writer& w, std::uint64_t n) { w.unsigned_integer(n); });
  out.key("lastNote").optional(status.last_note, write_text);
  out.key("noteCount").unsigned_integer(status.note_count);
  out.end_object();
  return out.take();
}

std::string to_json(const LevelsReply& levels) {
  Writer out;
  out.begin_object();
  out.key("peakLeft").f32(levels.peak_left);
  out.key("peakRight").f32(levels.peak_right);
  out.key("bands").begin_array();
  // As many entries as the stored reading holds; the animator asks the engine for 32.
  for (const float band : levels.bands) out.f32(band);
  out.end_array();
  out.key("inputPeak").f32(levels.input_peak);
  out.end_object();
  return out.take();
}

}  // namespace harmalux_app
