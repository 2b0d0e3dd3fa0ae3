/*
 * Drives one plugin's parameters, state and editor view. Parameter and state calls to the plugin
 * run through on_main, whose empty result means the app is quitting. On the way, params() and
 * prepare_automation() fill ranges_ and tables_, from which the audio thread converts plain values
 * by itself; both ways of setting a parameter end in the producer ring. The view and its frame are
 * set and dropped together under view_mutex_, and the callback of the window that held them runs
 * after unlocking.
 */
#include "engine/plugins/vst3/vst3_instance.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/numeric.h"
#include "base/thread.h"
#include "engine/plugins/main_thread.h"
#include "engine/plugins/vst3/vst3_text.h"

namespace native_engine::plugins::vst3 {
namespace {

// Normalized values are clamped with fmin/fmax, so a plugin's not-a-number becomes 0.
double clamp_unit(double value) { return std::fmin(std::fmax(value, 0.0), 1.0); }

// Hands bytes to one plugin call through a fresh stream, released afterwards.
template <class Call>
abi::tresult with_stream(std::span<const std::uint8_t> bytes, Call call) {
  // Each call gets its own stream because reading moves the position: a second reader of the same
  // stream would start at its end.
  const auto stream = make<MemoryStream>(bytes);
  return call(stream.get());
}

}  // namespace

double convert(const AutomationTable& table, float plain) {
  if (table.empty()) return 0;
  // Values outside the table take the end points, so the search below meets only values between
  // them and finds an upper point.
  if (plain <= table.front().plain) return table.front().normalized;
  if (plain >= table.back().plain) return table.back().normalized;
  const AutomationPoint* hi = &*std::ranges::lower_bound(table, plain, {}, &AutomationPoint::plain);
  // A lowest point that is not a number is below nothing, so the search can end on it, and it has
  // no point below it to interpolate from.
  if (hi == table.data()) return hi->normalized;
  const AutomationPoint* lo = hi - 1;
  if (!(lo->plain < hi->plain)) return hi->normalized;
  // With points 10 at 0.5 and 30 at 1, a plain value of 20 gives r = 0.5 and the result 0.75.
  const float r = (plain - lo->plain) / (hi->plain - lo->plain);
  return lo->normalized + static_cast<double>(r) * (hi->normalized - lo->normalized);
}

AutomationTable make_table(const std::vector<float>& plains) {
  AutomationTable points;
  for (std::size_t j = 0; j < plains.size(); ++j) {
    // The first value maps to 0 and the last to 1, so at least two values are needed for the
    // division.
    points.push_back({plains[j], static_cast<double>(j) / static_cast<double>(plains.size() - 1)});
  }
  // A total order also places values that are not numbers, which a plain less-than cannot sort
  // consistently. Equal plain values are ordered by normalized value, so the lowest comes first.
  std::ranges::stable_sort(points, [](const AutomationPoint& a, const AutomationPoint& b) {
    const auto order = harmalux::total_order(a.plain, b.plain);
    return order != 0 ? order < 0 : a.normalized < b.normalized;
  });
  AutomationTable kept;
  for (const AutomationPoint& point : points) {
    // Of a run of equal plain values only the first is kept, which gives convert() distinct
    // neighbours. The values 0, 0, 5, 5 leave 0 at 0 and 5 at 2/3.
    if (!kept.empty() && kept.back().plain == point.plain) continue;
    kept.push_back(point);
  }
  return kept;
}

void link(abi::IComponent* component, abi::IEditController* controller, bool connect) {
  const auto ours = query<abi::IConnectionPoint>(component, abi::ICONNECTIONPOINT_IID);
  const auto theirs = query<abi::IConnectionPoint>(controller, abi::ICONNECTIONPOINT_IID);
  // Connecting takes both sides: if either lacks a connection point, neither is told.
  if (!ours || !theirs) return;
  if (connect) {
    ours->connect(theirs.get());
    theirs->connect(ours.get());
  } else {
    ours->disconnect(theirs.get());
    theirs->disconnect(ours.get());
  }
}

Instance::~Instance() {
  // An empty result means the lambda did not run; after a normal run the members release their
  // references as usual.
  const bool done = on_main([this] {
                      tear_down();
                      return true;
                    }).has_value();
  if (done) return;
  // The app is quitting and the plugin was never taken down: it keeps every reference, since it may
  // still use them.
  parts_.component.detach();
  parts_.processor.detach();
  parts_.controller.detach();
  parts_.host.detach();
  parts_.handler.detach();
  view_.detach();
  frame_.detach();
}

void Instance::tear_down() {
  std::function<void()> gone;
  {
    const std::scoped_lock lock(view_mutex_);
    gone = remove_view_locked();
  }
  // Called outside the lock, because the callback belongs to the window and might come back into
  // this object, and view_mutex_ is not recursive.
  if (gone) gone();
  // Processing stops and the two halves are disconnected before either is terminated, so neither
  // reaches a peer that has already ended. A controller that is not separate is not terminated on
  // its own.
  parts_.component->setActive(false);
  if (parts_.separate_controller) {
    link(parts_.component.get(), parts_.controller.get(), false);
    parts_.controller->terminate();
  }
  parts_.component->terminate();
}

std::vector<ParamInfo> Instance::params() {
  auto listed = on_main([this] {
    std::vector<ParamInfo> found;
    abi::IEditController* c = parts_.controller.get();
    if (c == nullptr) return found;
    const std::int32_t count = c->getParameterCount();
    for (std::int32_t index = 0; index < count; ++index) {
      abi::ParameterInfo info{};
      if (c->getParameterInfo(index, info) != abi::OK) continue;
      // A skipped parameter gets no entry in ranges_, so the audio thread drops changes to it
      // unless it has an automation table.
      if ((info.flags & (abi::PARAM_IS_READ_ONLY | abi::PARAM_IS_HIDDEN)) != 0) continue;
      const auto min = static_cast<float>(c->normalizedParamToPlain(info.id, 0.0));
      const auto max = static_cast<float>(c->normalizedParamToPlain(info.id, 1.0));
      {
        // The lock covers the insertion alone and no plugin call: while it is held, the audio
        // thread gives up its change instead of waiting.
        const std::scoped_lock lock(ranges_mutex_);
        ranges_.insert_or_assign(info.id, std::pair{min, max});
      }
      found.push_back({info.id, text16(info.title), min, max,
                       static_cast<float>(c->normalizedParamToPlain(info.id, info.default_normalized_value)),
                       static_cast<float>(c->normalizedParamToPlain(info.id, c->getParamNormalized(info.id))),
                       text16(info.units)});
    }
    return found;
  });
  return listed ? std::move(*listed) : std::vector<ParamInfo>{};
}

void Instance::set_param(std::uint32_t id, float value) {
  if (harmalux::is_audio_thread()) {
    set_param_realtime(id, value);
    return;
  }
  static_cast<void>(on_main([this, id, value] {
    abi::IEditController* c = parts_.controller.get();
    if (c == nullptr) return false;
    const double normalized = clamp_unit(c->plainParamToNormalized(id, static_cast<double>(value)));
    // The controller is updated here so that its view of the value agrees, while the ring carries
    // the same value to the processor.
    c->setParamNormalized(id, normalized);
    const std::scoped_lock lock(parts_.producer->mutex);
    static_cast<void>(parts_.producer->ring.push({id, normalized}));
    return true;
  }));
}

// Never waits and never calls the plugin: a busy lock, an unknown parameter or a value that is not a
// finite number drops the change, and a later automation value supersedes it.
void Instance::set_param_realtime(std::uint32_t id, float value) {
  if (std::isnan(value)) return;
  std::optional<double> normalized;
  // If the tables are busy or hold none for this id, the range below serves instead, as a straight
  // line between its ends.
  if (std::unique_lock tables(tables_mutex_, std::try_to_lock); tables.owns_lock()) {
    if (const AutomationTable* table = find_table(id)) normalized = convert(*table, value);
  }
  if (!normalized) {
    const std::unique_lock ranges(ranges_mutex_, std::try_to_lock);
    if (!ranges.owns_lock()) return;
    const auto found = ranges_.find(id);
    if (found == ranges_.end()) return;
    const auto [min, max] = found->second;
    float unit = 0;
    // With a range of 0 to 200, a value of 50 becomes 0.25. A range without width gives 0, which
    // avoids dividing by zero.
    if (max > min) unit = std::clamp((value - min) / (max - min), 0.0f, 1.0f);
    normalized = unit;
  }
  // A plain range that reaches an infinity (a gain down to −∞ dB) can make either conversion
  // infinity over infinity: such a value never reaches the plugin.
  if (!std::isfinite(*normalized)) return;
  const std::unique_lock producer(parts_.producer->mutex, std::try_to_lock);
  if (!producer.owns_lock()) return;
  static_cast<void>(parts_.producer->ring.push({id, *normalized}));
}

void Instance::prepare_automation(std::uint32_t id) {
  static_cast<void>(on_main([this, id] {
    abi::IEditController* c = parts_.controller.get();
    if (c == nullptr) return false;
    std::vector<float> plains(AUTOMATION_POINTS);
    for (std::size_t j = 0; j < AUTOMATION_POINTS; ++j) {
      plains[j] = static_cast<float>(
          c->normalizedParamToPlain(id, static_cast<double>(j) / static_cast<double>(AUTOMATION_POINTS - 1)));
    }
    // The plugin calls and the sorting are finished before the lock is taken, which keeps short
    // the time in which the audio thread finds the tables busy.
    AutomationTable table = make_table(plains);
    const std::scoped_lock lock(tables_mutex_);
    // The search gives either the existing entry or the place where inserting keeps tables_ sorted
    // by id, as find_table() requires.
    const auto at = std::ranges::lower_bound(tables_, id, {}, &TableEntry::id);
    if (at != tables_.end() && at->id == id) {
      at->table = std::move(table);
    } else {
      tables_.insert(at, {id, std::move(table)});
    }
    return true;
  }));
}

const AutomationTable* Instance::find_table(std::uint32_t id) const {
  const auto at = std::ranges::lower_bound(tables_, id, {}, &TableEntry::id);
  return at != tables_.end() && at->id == id ? &at->table : nullptr;
}

// The saved state: the component's byte count (u32, little-endian), its bytes, then the separate
// controller's bytes.
std::optional<std::vector<std::uint8_t>> Instance::state() {
  auto saved = on_main([this]() -> std::optional<std::vector<std::uint8_t>> {
    const auto component = make<MemoryStream>();
    if (parts_.component->getState(component.get()) != abi::OK) return std::nullopt;
    std::vector<std::uint8_t> controller_bytes;
    if (parts_.separate_controller) {
      const auto stream = make<MemoryStream>();
      // The result is not checked: a controller that writes nothing simply adds no bytes, and the
      // saved state stays valid without them.
      parts_.controller->getState(stream.get());
      controller_bytes = stream->bytes();
    }
    const std::vector<std::uint8_t> component_bytes = component->bytes();
    const auto n = static_cast<std::uint32_t>(component_bytes.size());
    // A component state of 300 bytes starts with 44, 1, 0, 0; with 5 controller bytes the whole is
    // 309 long.
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                       static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    bytes.insert(bytes.end(), component_bytes.begin(), component_bytes.end());
    bytes.insert(bytes.end(), controller_bytes.begin(), controller_bytes.end());
    return bytes;
  });
  return saved ? std::move(*saved) : std::nullopt;
}

std::expected<void, std::string> Instance::set_state(std::span<const std::uint8_t> bytes) {
  auto restored = on_main([this, bytes]() -> std::expected<void, std::string> {
    const std::string damaged = "The plugin's state is damaged";
    if (bytes.size() < 4) return std::unexpected(damaged);
    // The top byte is widened to unsigned first, since from 128 up its shift by 24 would reach the
    // sign bit of an int.
    const std::uint32_t n = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
    // Subtracting from the size, already known to be at least 4, avoids a sum that could wrap. Of
    // 10 bytes in all, 6 can follow the count, so a count of 7 is refused.
    if (bytes.size() - 4 < n) return std::unexpected(damaged);
    const auto component_bytes = bytes.subspan(4, n);
    if (with_stream(component_bytes, [&](abi::IBStream* s) { return parts_.component->setState(s); }) != abi::OK) {
      return std::unexpected(std::string("The plugin did not take its state"));
    }
    if (!parts_.controller) return {};
    // The controller learns the component's state before its own is restored. Neither controller
    // result is checked: once the component has accepted its bytes, the restore counts as done.
    with_stream(component_bytes, [&](abi::IBStream* s) { return parts_.controller->setComponentState(s); });
    if (const auto rest = bytes.subspan(4 + n); !rest.empty() && parts_.separate_controller) {
      with_stream(rest, [&](abi::IBStream* s) { return parts_.controller->setState(s); });
    }
    return {};
  });
  if (!restored) return std::unexpected(std::string("The app is quitting"));
  return *restored;
}

// The view gets its frame before it is attached: an editor asks the frame for its run loop as it
// attaches. The window that held an earlier view is told once the new one stands.
std::optional<std::pair<std::uint32_t, std::uint32_t>> Instance::embed_view(void* parent, ViewWindow window) {
  if (!parts_.controller) return std::nullopt;
  std::function<void()> gone;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  {
    const std::scoped_lock lock(view_mutex_);
    // The old view goes first, so its window is told even when attaching the new one fails.
    gone = remove_view_locked();
    size = attach_view_locked(parent, std::move(window));
  }
  if (gone) gone();
  return size;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Instance::attach_view_locked(void* parent, ViewWindow window) {
  auto view = Ref<abi::IPlugView>::adopt(parts_.controller->createView(abi::VIEW_EDITOR));
  if (!view) return std::nullopt;
  auto frame = make<ViewFrame>(std::move(window));
  view->setFrame(static_cast<abi::IPlugFrame*>(frame.get()));
  if (view->isPlatformTypeSupported(abi::PLATFORM_X11) != abi::OK ||
      view->attached(parent, abi::PLATFORM_X11) != abi::OK) {
    view->setFrame(nullptr);
    // The view may have registered handlers during the failed attempt; closing cancels them before
    // the frame is let go.
    frame->close();
    return std::nullopt;
  }
  abi::ViewRect rect{};
  view->getSize(&rect);
  view_ = std::move(view);
  frame_ = std::move(frame);
  // An editor reporting 150 by 80, or leaving the rect at zero, is given 200 by 100.
  const auto width = static_cast<std::uint32_t>(std::max(rect.right - rect.left, 200));
  const auto height = static_cast<std::uint32_t>(std::max(rect.bottom - rect.top, 100));
  return std::pair{width, height};
}

void Instance::release_view() {
  const std::scoped_lock lock(view_mutex_);
  // The window's callback is dropped uncalled here, unlike in embed_view() and tear_down().
  static_cast<void>(remove_view_locked());
}

std::function<void()> Instance::remove_view_locked() {
  if (!view_) return {};
  // The view is removed while it still has its frame, so it can unregister its own handlers;
  // close() then cancels what it left behind.
  view_->removed();
  view_->setFrame(nullptr);
  frame_->close();
  // Copied out before frame_ is reset, since that may delete the frame and the window data in it.
  std::function<void()> gone = frame_->window().gone;
  view_.reset();
  frame_.reset();
  return gone;
}

}  // namespace native_engine::plugins::vst3
