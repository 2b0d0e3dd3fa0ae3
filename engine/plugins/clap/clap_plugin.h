#pragma once
// A loaded CLAP plugin as the player owns it: stereo blocks, notes and parameter changes go in on
// the thread that renders, without allocating or waiting.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/spsc_ring.h"
#include "engine/plugins/clap/clap_abi.h"
#include "engine/plugins/clap/clap_instance.h"
#include "engine/plugins/clap/clap_ports.h"
#include "engine/plugins/native_plugin.h"

namespace native_engine::plugins::clap {

inline constexpr std::size_t MAX_EVENTS = 512;

// The input events of one block, at a fixed address (the event list's context): parameter changes
// first, then notes. Room for MAX_EVENTS of each is made at load; more are dropped.
struct EventList {
  EventList();
  std::vector<abi::EventNote> notes;
  std::vector<abi::EventParamValue> params;
  abi::InputEvents list{};
};

std::uint32_t events_size(const abi::InputEvents* list);
const abi::EventHeader* events_get(const abi::InputEvents* list, std::uint32_t index);
bool events_push(const abi::OutputEvents* list, const abi::EventHeader* event);

class ClapPlugin : public NativePlugin {
 public:
  // Creates, initialises and activates the plugin on the calling thread (the main thread).
  static std::expected<std::unique_ptr<ClapPlugin>, std::string> load(std::string_view id, std::uint32_t sample_rate);

  ClapPlugin(PluginInfo info, std::shared_ptr<Instance> instance, harmalux::RingConsumer<ParamChange> changes,
             bool instrument, const PortLayout& ports);
  ~ClapPlugin() override;

  const PluginInfo& info() const override { return info_; }
  void process(std::span<float> left, std::span<float> right) override;
  void note(std::uint8_t key, std::uint8_t velocity) override;
  void all_notes_off() override;
  std::shared_ptr<PluginControl> control() override { return instance_; }

 private:
  void queue_note(std::uint8_t key, std::uint8_t velocity);

  PluginInfo info_;
  PortBuffers ports_;
  std::shared_ptr<Instance> instance_;
  std::unique_ptr<EventList> events_;
  harmalux::RingConsumer<ParamChange> changes_;
  std::uint64_t steady_time_ = 0;
  bool instrument_;
  bool started_ = false;
};

}  // namespace native_engine::plugins::clap
