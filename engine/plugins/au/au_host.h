#pragma once
// Hosting Audio Units from the component registry: listing them, loading one instance, rendering
// stereo blocks with notes, and its parameters and state through the shared control.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/plugins/au/au_components.h"
#include "engine/plugins/native_plugin.h"

namespace native_engine::plugins::au {

// The installed effects, music effects and instruments, sorted by kind, vendor and name.
std::vector<PluginInfo> scan();
std::optional<PluginInfo> info_of(AudioComponent component);
// "au:" and the three codes, each as four characters with "?" for a byte outside printable ASCII.
std::string identifier(const ComponentDescription& description);

// One instance, shared by the player's plugin and every holder of its control; the last holder
// uninitialises and disposes of it on the main thread.
class Unit : public PluginControl {
 public:
  explicit Unit(AudioUnit unit) : unit_(unit) {}
  ~Unit() override;
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  std::vector<ParamInfo> params() override;
  // At once, on the calling thread.
  void set_param(std::uint32_t id, float value) override;
  std::optional<std::vector<std::uint8_t>> state() override;
  std::expected<void, std::string> set_state(std::span<const std::uint8_t> bytes) override;
  void* native_handle() override { return unit_; }

  std::vector<ParamInfo> params_main();
  std::optional<std::vector<std::uint8_t>> state_main();
  std::expected<void, std::string> set_state_main(std::span<const std::uint8_t> bytes);
  AudioUnit unit() const { return unit_; }
  // Initialised units are uninitialised before they are disposed of.
  void mark_initialized() { initialized_ = true; }

 private:
  AudioUnit unit_;
  bool initialized_ = false;
};

// What the effect's input callback reads, at a fixed address while the instance holds it.
struct InputRecord {
  const float* left = nullptr;
  const float* right = nullptr;
  std::uint32_t frames = 0;
};

OSStatus provide_input(void* ref, std::uint32_t* flags, const TimeStamp* time, std::uint32_t bus,
                       std::uint32_t frames, BufferList* data);

class AuPlugin : public NativePlugin {
 public:
  static std::expected<std::unique_ptr<AuPlugin>, std::string> load(std::string_view id, std::uint32_t sample_rate);

  AuPlugin(std::shared_ptr<Unit> unit, PluginInfo info, bool instrument);
  ~AuPlugin() override;

  const PluginInfo& info() const override { return info_; }
  void process(std::span<float> left, std::span<float> right) override;
  void note(std::uint8_t key, std::uint8_t velocity) override;
  void all_notes_off() override;
  std::shared_ptr<PluginControl> control() override { return unit_; }

 private:
  std::shared_ptr<Unit> unit_;
  PluginInfo info_;
  std::unique_ptr<InputRecord> input_;
  std::unique_ptr<std::array<std::array<float, MAX_BLOCK_FRAMES>, 2>> out_;
  double sample_time_ = 0;
  bool instrument_;
};

// The unit's own editor widget at 600 × 400, or null when it has none.
void* own_view(void* unit);

}  // namespace native_engine::plugins::au
