#pragma once
// The status snapshot the status window polls and the menu's status lines are made of, and the
// levels reply. Each value is copied under its own lock, one lock at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harmalux_app {

struct AppState;

struct Status {
  bool running = false;
  std::optional<std::string> problem;
  std::string output_device;
  std::string driver;
  std::uint32_t sample_rate = 0;
  std::uint32_t buffer_frames = 0;
  std::vector<std::string> midi_inputs;
  std::optional<std::string> audio_input;
  bool recording = false;
  bool testing_input = false;
  std::vector<std::string> input_devices;
  std::optional<std::string> preferred_input;
  std::uint64_t plugins = 0;
  bool keyboard = false;
  std::optional<std::string> keyboard_problem;
  std::optional<std::uint64_t> project_lanes;
  std::optional<std::string> last_note;
  std::uint64_t note_count = 0;
};

struct LevelsReply {
  float peak_left = 0.0f;
  float peak_right = 0.0f;
  std::vector<float> bands;
  float input_peak = 0.0f;
};

Status status_of(const AppState& state);
// The latest output reading and the status window's input peak, which it leaves at 0.
LevelsReply take_levels(AppState& state);

std::string to_json(const Status& status);
std::string to_json(const LevelsReply& levels);

}  // namespace harmalux_app
