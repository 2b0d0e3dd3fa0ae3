/*
 * Carries out control requests on one plugin instance and takes it down at the end. Parameter
 * listing, state saving and state loading are handed to the main thread through on_main and wait
 * for its answer, while set_param only puts a change in the ring that the rendering side empties.
 * The editor view follows a separate path: its flag and its window record change only under
 * view_mutex_, and the earlier window's callback is passed out so that it can run after unlocking.
 * Extension pointers are not kept but asked of the plugin again at each use.
 */
#include "engine/plugins/clap/clap_instance.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/plugins/main_thread.h"
#include "engine/plugins/plugin_text.h"

namespace native_engine::plugins::clap {
namespace {

// The context is the byte vector that state() puts in the stream. Each call appends the whole
// buffer, so the count returned equals the size asked for and the plugin has no short write to
// continue.
std::int64_t write_stream(const abi::OutputStream* stream, const void* buffer, std::uint64_t size) {
  auto* bytes = static_cast<std::vector<std::uint8_t>*>(stream->ctx);
  const auto* from = static_cast<const std::uint8_t*>(buffer);
  bytes->insert(bytes->end(), from, from + size);
  return static_cast<std::int64_t>(size);
}

// How far the plugin has read into the saved bytes. It lives on the stack of set_state's
// main-thread call, so the stream is valid only during load.
struct ReadCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

std::int64_t read_stream(const abi::InputStream* stream, void* buffer, std::uint64_t size) {
  auto* cursor = static_cast<ReadCursor*>(stream->ctx);
  // Never hands out more than is left. With 10 bytes saved and reads of 8, the calls return 8,
  // then 2, then 0, which marks the end of the stream.
  const std::size_t count = std::min<std::uint64_t>(size, cursor->bytes.size() - cursor->position);
  if (count > 0) std::memcpy(buffer, cursor->bytes.data() + cursor->position, count);
  cursor->position += count;
  return static_cast<std::int64_t>(count);
}

std::string param_name(const abi::ParamInfo& info) {
  // The search stops at NAME_SIZE, so a name that fills its array without a terminator is still
  // read within bounds.
  const char* end = std::find(info.name, info.name + abi::NAME_SIZE, '\0');
  return lossy_utf8(std::string_view(info.name, static_cast<std::size_t>(end - info.name)));
}

}  // namespace

Instance::Instance(std::unique_ptr<Host> host, std::shared_ptr<ClapLibrary> library, const abi::Plugin* plugin,
                   harmalux::RingProducer<ParamChange> changes)
    : host_(std::move(host)), library_(std::move(library)), plugin_(plugin), changes_(std::move(changes)) {}

Instance::~Instance() {
  // The last reference may go on any thread, but the plugin has to be deactivated and destroyed on
  // the main thread. An empty result means tear_down did not run.
  const bool done = on_main([this] {
                      tear_down();
                      return true;
                    }).has_value();
  // The app is quitting: the instance stays alive, and the host record it may still use with it.
  if (!done) static_cast<void>(host_.release());
}

// The order matters: the view goes first, while the plugin can still answer for its GUI extension,
// then the plugin is deactivated, and only then destroyed. After destroy, plugin_ must not be used
// again.
void Instance::tear_down() {
  std::function<void()> gone;
  {
    const std::scoped_lock lock(view_mutex_);
    gone = destroy_view_locked();
  }
  // Called with view_mutex_ released, so a callback that comes back into release_view does not
  // deadlock on it.
  if (gone) gone();
  if (plugin_->deactivate != nullptr) plugin_->deactivate(plugin_);
  if (plugin_->destroy != nullptr) plugin_->destroy(plugin_);
}

const void* Instance::extension(const char* id) const {
  return plugin_->get_extension == nullptr ? nullptr : plugin_->get_extension(plugin_, id);
}

std::vector<ParamInfo> Instance::params() {
  auto listed = on_main([this] {
    std::vector<ParamInfo> found;
    const auto* params = static_cast<const abi::PluginParams*>(extension(abi::EXT_PARAMS));
    if (params == nullptr) return found;
    const std::uint32_t count = params->count == nullptr ? 0 : params->count(plugin_);
    for (std::uint32_t i = 0; i < count; ++i) {
      abi::ParamInfo info{};
      // An index the plugin cannot describe is skipped, as are hidden and read-only ones below.
      // Positions in the result can therefore differ from the plugin's own indices, and callers
      // must address a parameter by its id.
      if (params->get_info == nullptr || !params->get_info(plugin_, i, &info)) continue;
      if ((info.flags & (abi::PARAM_IS_HIDDEN | abi::PARAM_IS_READONLY)) != 0) continue;
      // The default stands in as the current value when the plugin offers no get_value.
      double value = info.default_value;
      if (params->get_value != nullptr) params->get_value(plugin_, info.id, &value);
      found.push_back({info.id, param_name(info), static_cast<float>(info.min_value),
                       static_cast<float>(info.max_value), static_cast<float>(info.default_value),
                       static_cast<float>(value), ""});
    }
    return found;
  });
  // When the main thread could not run the call, the caller gets an empty list, the same as for a
  // plugin without parameters.
  return listed ? std::move(*listed) : std::vector<ParamInfo>{};
}

void Instance::set_param(std::uint32_t id, float value) {
  // The ring takes a single producer, yet several holders of the control may set parameters at
  // once. The lock makes them take turns; the rendering side pops without it.
  const std::scoped_lock lock(changes_mutex_);
  static_cast<void>(changes_.push({id, static_cast<double>(value)}));
}

std::optional<std::vector<std::uint8_t>> Instance::state() {
  auto saved = on_main([this]() -> std::optional<std::vector<std::uint8_t>> {
    const auto* state = static_cast<const abi::PluginState*>(extension(abi::EXT_STATE));
    if (state == nullptr || state->save == nullptr) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    const abi::OutputStream stream{&bytes, &write_stream};
    if (!state->save(plugin_, &stream)) return std::nullopt;
    return bytes;
  });
  // There are two layers of optional here: the outer is empty when the call never ran, the inner
  // when the plugin has no state extension or failed to save. Both reach the caller as none.
  return saved ? std::move(*saved) : std::nullopt;
}

std::expected<void, std::string> Instance::set_state(std::span<const std::uint8_t> bytes) {
  auto restored = on_main([this, bytes]() -> std::expected<void, std::string> {
    const auto* state = static_cast<const abi::PluginState*>(extension(abi::EXT_STATE));
    if (state == nullptr) return std::unexpected(std::string("This plugin keeps no state"));
    ReadCursor cursor{bytes};
    const abi::InputStream stream{&cursor, &read_stream};
    if (state->load == nullptr || !state->load(plugin_, &stream)) {
      return std::unexpected(std::string("The plugin did not take its state"));
    }
    return {};
  });
  // Tells a call that never ran apart from a plugin that refused, whose own message is in the
  // inner result.
  if (!restored) return std::unexpected(std::string("The app is quitting"));
  return *restored;
}

// The window that held an earlier view is told once the new one stands (or has failed).
std::optional<std::pair<std::uint32_t, std::uint32_t>> Instance::embed_view(void* parent, ViewWindow window) {
  const auto* gui = static_cast<const abi::PluginGui*>(extension(abi::EXT_GUI));
  // A plugin without a GUI extension returns here, before anything is destroyed or the window is
  // stored.
  if (gui == nullptr) return std::nullopt;
  std::function<void()> gone;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  {
    const std::scoped_lock lock(view_mutex_);
    // The old view must go before create is called again, since the instance tracks just one view.
    gone = destroy_view_locked();
    size = create_view_locked(*gui, parent, std::move(window));
  }
  if (gone) gone();
  return size;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Instance::create_view_locked(const abi::PluginGui& gui,
                                                                                    void* parent, ViewWindow window) {
  if (gui.is_api_supported == nullptr || !gui.is_api_supported(plugin_, abi::WINDOW_API_X11, false)) {
    return std::nullopt;
  }
  if (gui.create == nullptr || !gui.create(plugin_, abi::WINDOW_API_X11, false)) return std::nullopt;
  // Set as soon as create succeeds. If a later step fails and none is returned, the flag lets the
  // next destroy_view_locked still destroy the half-made GUI.
  view_ = true;
  window_ = std::move(window);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (gui.get_size == nullptr) return std::nullopt;
  gui.get_size(plugin_, &width, &height);
  abi::Window x11{};
  x11.api = abi::WINDOW_API_X11;
  x11.x11 = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(parent));
  if (gui.set_parent == nullptr || !gui.set_parent(plugin_, &x11)) return std::nullopt;
  if (gui.show == nullptr) return std::nullopt;
  gui.show(plugin_);
  // Small or unset sizes are raised to a floor of 200 by 100: a reported 120 by 300 becomes 200 by
  // 300, and 0 by 0 becomes 200 by 100.
  return std::pair{std::max(width, 200u), std::max(height, 100u)};
}

void Instance::release_view() {
  const std::scoped_lock lock(view_mutex_);
  // The callback is dropped uncalled, because here the window is giving up the view itself.
  static_cast<void>(destroy_view_locked());
}

std::function<void()> Instance::destroy_view_locked() {
  if (!view_) return {};
  const auto* gui = static_cast<const abi::PluginGui*>(extension(abi::EXT_GUI));
  if (gui != nullptr && gui->destroy != nullptr) gui->destroy(plugin_);
  view_ = false;
  // The exchange empties window_, so a callback is handed out at most once.
  return std::exchange(window_, {}).gone;
}

}  // namespace native_engine::plugins::clap
