#pragma once
// What the engine sees of a loaded plugin, whatever its format: the real-time side the player owns
// (NativePlugin) and the control side shared with the server and editor windows (PluginControl).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/plugins/plugin_info.h"

namespace native_engine::plugins {

// The most frames one process call handles; every host prepares its plugins for this.
inline constexpr std::size_t MAX_BLOCK_FRAMES = 4096;

// What the window an editor is embedded in offers the editor; both run on the main thread.
struct ViewWindow {
  // Resizes the window to the editor's new size; false when it cannot.
  std::function<bool(std::uint32_t width, std::uint32_t height)> resize;
  // The editor left the window for good: another window took it over, or the plugin went.
  std::function<void()> gone;
};

// Shared by reference count and called from several threads at once.
class PluginControl {
 public:
  virtual ~PluginControl() = default;
  // Empty when the plugin has none or cannot list them.
  virtual std::vector<ParamInfo> params() = 0;
  // Any thread, the real-time one included (automation).
  virtual void set_param(std::uint32_t id, float value) = 0;
  // The plugin's whole state, opaque to the engine; none when it gives none.
  virtual std::optional<std::vector<std::uint8_t>> state() = 0;
  virtual std::expected<void, std::string> set_state(std::span<const std::uint8_t> bytes) = 0;
  // The editor operations run on the main thread.
  virtual void* native_handle() { return nullptr; }
  // Builds the editor inside the parent window; the size it needs, or none when it shows none. An
  // editor built before, in another window, is taken out of it first (that window is told).
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> embed_view(void* /*parent*/, ViewWindow /*window*/) {
    return std::nullopt;
  }
  // Called by the window that holds the editor, when it closes; that window is not told.
  virtual void release_view() {}
  // Readies the real-time path of set_param for one parameter; called before the player plays.
  virtual void prepare_automation(std::uint32_t /*id*/) {}
};

// Owned by the lane instrument or insert that loaded it; process, note and all_notes_off run on the
// thread that renders and never wait.
class NativePlugin {
 public:
  virtual ~NativePlugin() = default;
  virtual const PluginInfo& info() const = 0;
  // In place, min(left, right, MAX_BLOCK_FRAMES) frames; later samples are left as they were.
  virtual void process(std::span<float> left, std::span<float> right) = 0;
  // Velocity 0 is a note off.
  virtual void note(std::uint8_t key, std::uint8_t velocity) = 0;
  virtual void all_notes_off() = 0;
  // The same control for the plugin's whole life.
  virtual std::shared_ptr<PluginControl> control() = 0;
};

// Creates the plugin on the main thread (the caller waits) and restores the state when one is given,
// an empty one included.
std::expected<std::unique_ptr<NativePlugin>, std::string> load(std::string_view plugin_id, std::uint32_t sample_rate,
                                                               std::optional<std::vector<std::uint8_t>> state);

// The installed plugins of every format: Audio Units, then CLAP, then VST3.
std::vector<PluginInfo> scan();

}  // namespace native_engine::plugins
