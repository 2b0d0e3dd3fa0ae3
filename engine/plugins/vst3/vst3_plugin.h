#pragma once
// A loaded VST3 plugin as the player owns it: stereo blocks, notes and parameter changes go in on
// the thread that renders, without allocating, locking or waiting.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/spsc_ring.h"
#include "engine/plugins/native_plugin.h"
#include "engine/plugins/vst3/vst3_host_objects.h"
#include "engine/plugins/vst3/vst3_instance.h"

namespace native_engine::plugins::vst3 {

// The most channels a bus is given buffers for; wider buses are told this many.
inline constexpr std::uint32_t MAX_BUS_CHANNELS = 8;

// The audio buses as the plugin accepted them: channels of its first input (none without one) and
// of its first output.
struct BusLayout {
  bool has_input = false;
  std::uint32_t input_channels = 0;
  std::uint32_t output_channels = 2;
};

class Vst3Plugin : public NativePlugin {
 public:
  // Creates, connects, sets up and switches on the plugin on the calling thread (the main thread).
  static std::expected<std::unique_ptr<Vst3Plugin>, std::string> load(std::string_view id, std::uint32_t sample_rate);

  Vst3Plugin(PluginInfo info, std::shared_ptr<Instance> instance, harmalux::RingConsumer<ParamChange> changes,
             bool instrument, BusLayout buses);
  ~Vst3Plugin() override;
  Vst3Plugin(const Vst3Plugin&) = delete;
  Vst3Plugin& operator=(const Vst3Plugin&) = delete;

  const PluginInfo& info() const override { return info_; }
  void process(std::span<float> left, std::span<float> right) override;
  void note(std::uint8_t key, std::uint8_t velocity) override;
  void all_notes_off() override;
  std::shared_ptr<PluginControl> control() override { return instance_; }

 private:
  PluginInfo info_;
  std::vector<float> samples_;  // MAX_BLOCK_FRAMES for every channel of both buses
  std::vector<float*> inputs_;
  std::vector<float*> outputs_;
  std::shared_ptr<Instance> instance_;
  Ref<EventList> events_;
  Ref<ParameterChanges> changes_;
  harmalux::RingConsumer<ParamChange> ring_;
  std::array<ParamChange, MAX_PARAM_QUEUES> waiting_;  // a block's changes on their way to the queues
  bool instrument_;
  bool has_audio_input_;
  bool started_ = false;
};

}  // namespace native_engine::plugins::vst3
