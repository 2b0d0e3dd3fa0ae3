#pragma once
// The player's view of a loaded plugin. Until plugin hosting exists, load() finds no plugins.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::plugins {

struct PluginInfo {
  std::string id;
  std::string name;
  std::string vendor;
  std::string kind;    // "instrument" or "effect"
  std::string format;  // "au", "clap" or "vst3"
};

struct ParamInfo {
  std::uint32_t id = 0;
  std::string name;
  float min = 0;
  float max = 0;
  float default_value = 0;
  float value = 0;
  std::string unit;
};

// The control side, shared between the player and the server.
class PluginControl {
 public:
  virtual ~PluginControl() = default;
  virtual std::vector<ParamInfo> params() = 0;
  virtual void set_param(std::uint32_t id, float value) = 0;
  virtual std::optional<std::vector<std::uint8_t>> state() = 0;
  virtual std::optional<std::string> set_state(std::span<const std::uint8_t> bytes) = 0;
  virtual void prepare_automation(std::uint32_t id) = 0;
};

// Owned by the lane instrument or insert that loaded it. The audio-thread operations never wait.
class NativePlugin {
 public:
  virtual ~NativePlugin() = default;
  virtual const PluginInfo& info() const = 0;
  // Equal lengths, at most 4096 frames, in place.
  virtual void process(std::span<float> left, std::span<float> right) = 0;
  virtual void note(std::uint8_t key, std::uint8_t velocity) = 0;
  virtual void all_notes_off() = 0;
  virtual std::shared_ptr<PluginControl> control() = 0;
};

std::expected<std::unique_ptr<NativePlugin>, std::string> load(
    std::string_view plugin_id, std::uint32_t sample_rate,
    std::optional<std::vector<std::uint8_t>> state);

}  // namespace native_engine::plugins
