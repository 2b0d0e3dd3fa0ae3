#pragma once
// The control side of one CLAP plugin instance, shared by the player's plugin and every holder of
// its control. It owns the instance: when the last reference goes, the instance is taken down on
// the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/spsc_ring.h"
#include "engine/plugins/clap/clap_abi.h"
#include "engine/plugins/clap/clap_host.h"
#include "engine/plugins/clap/clap_library.h"
#include "engine/plugins/native_plugin.h"

namespace native_engine::plugins::clap {

// A parameter change on its way to the next block.
struct ParamChange {
  std::uint32_t id = 0;
  double value = 0;
};

inline constexpr std::size_t PARAM_RING_SLOTS = 1024;

class Instance : public PluginControl {
 public:
  Instance(std::unique_ptr<Host> host, std::shared_ptr<ClapLibrary> library, const abi::Plugin* plugin,
           harmalux::RingProducer<ParamChange> changes);
  ~Instance() override;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  std::vector<ParamInfo> params() override;
  // Queues the change for the next block; a full ring drops it. Never waits for the main thread.
  void set_param(std::uint32_t id, float value) override;
  std::optional<std::vector<std::uint8_t>> state() override;
  std::expected<void, std::string> set_state(std::span<const std::uint8_t> bytes) override;
  // The parent is an X11 window id.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> embed_view(void* parent, ViewWindow window) override;
  void release_view() override;

  const abi::Plugin* plugin() const { return plugin_; }

 private:
  const void* extension(const char* id) const;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> create_view_locked(const abi::PluginGui& gui, void* parent,
                                                                             ViewWindow window);
  // Destroys the editor view when one was made; the view mutex is held. What the window that held
  // it is to be told, once unlocked.
  std::function<void()> destroy_view_locked();
  void tear_down();

  std::unique_ptr<Host> host_;
  std::shared_ptr<ClapLibrary> library_;
  const abi::Plugin* plugin_;
  std::mutex changes_mutex_;
  harmalux::RingProducer<ParamChange> changes_;
  std::mutex view_mutex_;
  bool view_ = false;
  ViewWindow window_;  // the window that holds the view
};

}  // namespace native_engine::plugins::clap
