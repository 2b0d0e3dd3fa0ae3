#pragma once
// The control side of one VST3 plugin: component, processor and controller, shared by the player's
// plugin and every holder of its control. The last reference takes the plugin down on the main
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/plugins/native_plugin.h"
#include "engine/plugins/vst3/vst3_frame.h"
#include "engine/plugins/vst3/vst3_host_objects.h"
#include "engine/plugins/vst3/vst3_lock.h"
#include "engine/plugins/vst3/vst3_module.h"

namespace native_engine::plugins::vst3 {

// The inverse of the controller's normalized-to-plain mapping, sampled so the audio thread converts
// without calling the plugin: sorted by plain value, no two neighbours equal.
struct AutomationPoint {
  float plain = 0;
  double normalized = 0;
};
using AutomationTable = std::vector<AutomationPoint>;
inline constexpr std::size_t AUTOMATION_POINTS = 512;

// The table's normalized value for a plain value (a search by halving and one interpolation).
double convert(const AutomationTable& table, float plain);
// Builds a table from the plain values of AUTOMATION_POINTS evenly spaced normalized values.
AutomationTable make_table(const std::vector<float>& plains);

struct InstanceParts {
  Ref<abi::IComponent> component;
  Ref<abi::IAudioProcessor> processor;
  Ref<HostApplication> host;
  std::shared_ptr<Module> module;
  std::shared_ptr<ParamProducer> producer;
  Ref<abi::IEditController> controller;  // may be empty
  Ref<ComponentHandler> handler;         // present exactly when the controller is
  bool separate_controller = false;
};

class Instance : public PluginControl {
 public:
  explicit Instance(InstanceParts parts) : parts_(std::move(parts)) {}
  ~Instance() override;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  std::vector<ParamInfo> params() override;
  // On the audio thread through the automation table or range, never waiting; elsewhere through the
  // controller on the main thread.
  void set_param(std::uint32_t id, float value) override;
  std::optional<std::vector<std::uint8_t>> state() override;
  std::expected<void, std::string> set_state(std::span<const std::uint8_t> bytes) override;
  // The parent is an X11 window id.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> embed_view(void* parent, ViewWindow window) override;
  void release_view() override;
  void prepare_automation(std::uint32_t id) override;

  abi::IAudioProcessor* processor() const { return parts_.processor.get(); }
  abi::IEditController* controller() const { return parts_.controller.get(); }

 private:
  void set_param_realtime(std::uint32_t id, float value);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> attach_view_locked(void* parent, ViewWindow window);
  // Takes the attached view down; what the window that held it is to be told, once unlocked.
  std::function<void()> remove_view_locked();
  void tear_down();

  InstanceParts parts_;
  std::mutex view_mutex_;
  Ref<abi::IPlugView> view_;
  Ref<ViewFrame> frame_;
  TryLock ranges_mutex_;
  std::unordered_map<std::uint32_t, std::pair<float, float>> ranges_;
  struct TableEntry {
    std::uint32_t id = 0;
    AutomationTable table;
  };
  // The caller holds the tables' lock.
  const AutomationTable* find_table(std::uint32_t id) const;

  TryLock tables_mutex_;
  std::vector<TableEntry> tables_;  // sorted by id: a few automated parameters, searched without hashing
};

// Connects (or disconnects) a component and its separate controller through their connection
// points, when both have one.
void link(abi::IComponent* component, abi::IEditController* controller, bool connect);

}  // namespace native_engine::plugins::vst3
