/*
 * Finds registered components, opens one as a plugin and runs it in stereo blocks. AuPlugin::load
 * matches an identifier against the registry, wraps the new instance in a shared Unit, then sets
 * its block size, formats and input callback before initialising it. AuPlugin::process publishes
 * the caller's buffers through the input record, which provide_input reads while the unit renders,
 * and copies the result back. Parameter listing, state and disposal go through on_main, whereas
 * set_param, rendering and notes call the unit on the caller's thread.
 */
#include "engine/plugins/au/au_host.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/plugins/main_thread.h"
#include "engine/plugins/plugin_text.h"

namespace native_engine::plugins::au {
namespace {

// Units without a case, such as generic, boolean and cents, get an empty label.
const char* unit_label(std::uint32_t unit) {
  switch (unit) {
    case UNIT_PERCENT: return "%";
    case UNIT_SECONDS: return "s";
    case UNIT_SAMPLE_FRAMES: return "samples";
    case UNIT_HERTZ: return "Hz";
    case UNIT_DECIBELS: return "dB";
    case UNIT_MILLISECONDS: return "ms";
    default: return "";
  }
}

std::string code_text(std::uint32_t code) {
  std::string text;
  // The highest byte comes first, the order in which four_cc packs them: 0x61756678 reads "aufx".
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>(code >> shift);
    text += byte >= 32 && byte <= 126 ? static_cast<char>(byte) : '?';
  }
  return text;
}

// Three fields of exactly four bytes after "au:"; further fields are ignored.
bool well_formed(std::string_view id) {
  if (!id.starts_with("au:")) return false;
  std::string_view rest = id.substr(3);
  for (int field = 0; field < 3; ++field) {
    // Without a further colon, find gives npos and substr takes the whole rest, so the last field
    // is measured too. "au:aufx:abcd:efgh" passes; "au:aufx:abcd" fails at its second field, which
    // has no colon after it.
    const std::size_t end = rest.find(':');
    if (rest.substr(0, end).size() != 4) return false;
    if (field < 2 && end == std::string_view::npos) return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return true;
}

// Instruments are 'aumu'; the type is read from the identifier's first field.
bool instrument_type(std::string_view id) { return id.substr(3, 4) == "aumu"; }

OSStatus dispose_on_main(AudioUnit unit, bool initialized) {
  // The unit and the flag are captured by value, so the work needs nothing from the Unit being
  // destroyed.
  static_cast<void>(on_main([unit, initialized] {
    if (initialized) unit->uninitialize();
    instance_dispose(unit);
    return true;
  }));
  return NO_ERR;
}

}  // namespace

std::string identifier(const ComponentDescription& d) {
  return fmt::format("au:{}:{}:{}", code_text(d.type), code_text(d.subtype), code_text(d.manufacturer));
}

std::optional<PluginInfo> info_of(AudioComponent component) {
  ComponentDescription description;
  std::string name;
  // A component lacking either a description or a name gives no info, and scan() leaves it out.
  if (get_description(component, description) != NO_ERR || copy_name(component, name) != NO_ERR) return std::nullopt;
  name = lossy_utf8(name);
  std::string vendor;
  // Only the first ": " splits: "Maker: Hall: Large" gives the vendor "Maker" and the name "Hall:
  // Large". Without one the vendor stays empty.
  if (const std::size_t split = name.find(": "); split != std::string::npos) {
    vendor = name.substr(0, split);
    name = name.substr(split + 2);
  }
  return PluginInfo{identifier(description), name, vendor,
                    description.type == TYPE_INSTRUMENT ? "instrument" : "effect", "au"};
}

std::vector<PluginInfo> scan() {
  std::vector<PluginInfo> found;
  // Each type needs its own walk, as a description holds one type code and its zero codes match
  // anything.
  for (const std::uint32_t type : {TYPE_EFFECT, TYPE_MUSIC_EFFECT, TYPE_INSTRUMENT}) {
    const ComponentDescription wanted{type};
    for (AudioComponent c = find_next(nullptr, wanted); c != nullptr; c = find_next(c, wanted)) {
      if (auto info = info_of(c)) found.push_back(std::move(*info));
    }
  }
  // Kind decides first, so effects precede instruments; entries equal in all three keep the order
  // of the walks.
  std::ranges::stable_sort(found, [](const PluginInfo& a, const PluginInfo& b) {
    return std::tie(a.kind, a.vendor, a.name) < std::tie(b.kind, b.vendor, b.name);
  });
  return found;
}

Unit::~Unit() { dispose_on_main(unit_, initialized_); }

std::vector<ParamInfo> Unit::params() {
  // on_main gives no value when the work did not run; the caller then gets an empty list, as for a
  // unit without parameters.
  auto listed = on_main([this] { return params_main(); });
  return listed ? std::move(*listed) : std::vector<ParamInfo>{};
}

std::vector<ParamInfo> Unit::params_main() {
  std::uint32_t size = 0;
  // The call with null data asks only for the size in bytes.
  if (unit_->get_property(PROPERTY_PARAMETER_LIST, SCOPE_GLOBAL, 0, nullptr, &size) != NO_ERR || size == 0) return {};
  std::vector<std::uint32_t> ids(size / 4);
  // The size is set back to what the vector holds, which bounds the write: 10 reported bytes make
  // room for 2 ids, so 8 are asked for.
  size = static_cast<std::uint32_t>(ids.size() * 4);
  if (unit_->get_property(PROPERTY_PARAMETER_LIST, SCOPE_GLOBAL, 0, ids.data(), &size) != NO_ERR) return {};
  std::vector<ParamInfo> found;
  for (const std::uint32_t id : ids) {
    ParameterInfo info;
    std::uint32_t info_size = sizeof info;
    // The parameter's id travels as the element. One that cannot be described is skipped and the
    // others are still listed.
    if (unit_->get_property(PROPERTY_PARAMETER_INFO, SCOPE_GLOBAL, id, &info, &info_size) != NO_ERR) continue;
    std::string name;
    if ((info.flags & PARAMETER_HAS_NAME_STRING) != 0 && !info.name_string.empty()) {
      name = lossy_utf8(info.name_string);
    } else {
      // The search stops at 52 characters because a name that fills the array has no terminator.
      name = lossy_utf8(std::string_view(info.name, std::find(info.name, info.name + 52, '\0') - info.name));
    }
    float value = info.default_value;
    // The default is assigned again because a failing call may already have written to value.
    if (unit_->get_parameter(id, value) != NO_ERR) value = info.default_value;
    found.push_back({id, name, info.min, info.max, info.default_value, value, unit_label(info.unit)});
  }
  return found;
}

void Unit::set_param(std::uint32_t id, float value) { static_cast<void>(unit_->set_parameter(id, value)); }

std::optional<std::vector<std::uint8_t>> Unit::state() {
  auto saved = on_main([this] { return state_main(); });
  // The outer optional tells whether on_main ran the work, the inner one is state_main's answer;
  // both end as nullopt.
  return saved ? std::move(*saved) : std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Unit::state_main() {
  return property_list_bytes(unit_->class_info());
}

std::expected<void, std::string> Unit::set_state(std::span<const std::uint8_t> bytes) {
  // The captured span does not own its bytes, so the caller's storage must last until the work has
  // run.
  auto restored = on_main([this, bytes] { return set_state_main(bytes); });
  if (!restored) return std::unexpected(std::string("The app is quitting"));
  return *restored;
}

std::expected<void, std::string> Unit::set_state_main(std::span<const std::uint8_t> bytes) {
  // Unwrapping comes first, so bytes that are no property list leave the unit as it was.
  const auto data = property_list_data(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (!data) return std::unexpected(std::string("The plugin's state is not a property list"));
  if (const OSStatus status = unit_->set_class_info(*data); status != NO_ERR) {
    return std::unexpected(fmt::format("Could not restore the plugin's state (OSStatus {})", status));
  }
  // Reset follows only an accepted state, and its own status does not alter the outcome.
  unit_->reset();
  return {};
}

OSStatus provide_input(void* ref, std::uint32_t*, const TimeStamp*, std::uint32_t, std::uint32_t frames,
                       BufferList* data) {
  if (data == nullptr || data->count == 0) return NO_ERR;
  const auto* record = static_cast<const InputRecord*>(ref);
  // The smaller count bounds the copy: a unit asking for 1024 frames from a record of 512 reads no
  // further than the lane's samples.
  const std::uint32_t n = std::min(record->frames, frames);
  const float* sources[2] = {record->left, record->right};
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(data->count, 2); ++i) {
    // The record's pointers are null outside process(), so a call made then copies nothing.
    if (sources[i] != nullptr && data->buffers[i].data != nullptr) {
      std::memcpy(data->buffers[i].data, sources[i], n * sizeof(float));
    }
  }
  return NO_ERR;
}

std::expected<std::unique_ptr<AuPlugin>, std::string> AuPlugin::load(std::string_view id_view,
                                                                     std::uint32_t sample_rate) {
  const std::string id(id_view);
  // Checked before the fixed offsets below and in instrument_type are used, which count on
  // four-byte fields.
  if (!well_formed(id)) return std::unexpected(fmt::format("Not an Audio Unit id: {}", id));
  // Each component's own identifier is compared, so "?" finds the byte it stands for.
  AudioComponent component = nullptr;
  // An empty description has only zero codes, so this walks every component.
  for (AudioComponent c = find_next(nullptr, {}); c != nullptr; c = find_next(c, {})) {
    ComponentDescription d;
    // 17 characters are "au:", three codes of four and the two colons between them; whatever
    // follows in the id is ignored.
    if (get_description(c, d) == NO_ERR && identifier(d) == id.substr(0, 17)) {
      component = c;
      break;
    }
  }
  if (component == nullptr) return std::unexpected(fmt::format("The Audio Unit {} is not installed on this computer", id));
  auto info = info_of(component);
  if (!info) return std::unexpected(std::string("The Audio Unit does not describe itself"));
  AudioUnit made = nullptr;
  if (const OSStatus status = instance_new(component, made); status != NO_ERR) {
    return std::unexpected(fmt::format("Could not open the Audio Unit (OSStatus {})", status));
  }
  const bool instrument = instrument_type(id);
  auto plugin = std::make_unique<AuPlugin>(std::make_shared<Unit>(made), std::move(*info), instrument);
  // Turns a status into an error message, or nullopt to go on. The first failure is kept in failed
  // and the later steps are skipped.
  auto step = [&](OSStatus status, const char* action) -> std::optional<std::string> {
    if (status == NO_ERR) return std::nullopt;
    return fmt::format("Could not {} (OSStatus {})", action, status);
  };
  const std::uint32_t max_frames = MAX_BLOCK_FRAMES;
  // The byte counts cover one channel, 4 bytes for a 32-bit sample, although there are 2 channels:
  // each channel travels in a Buffer of its own, as process() lays them out.
  const StreamFormat format{static_cast<double>(sample_rate), FORMAT_LINEAR_PCM, 0x29, 4, 1, 4, 2, 32, 0};
  const RenderCallbackStruct callback{&provide_input, plugin->input_.get()};
  std::optional<std::string> failed =
      step(made->set_property(PROPERTY_MAXIMUM_FRAMES_PER_SLICE, SCOPE_GLOBAL, 0, &max_frames, sizeof max_frames),
           "set the buffer size");
  if (!failed) failed = step(made->set_property(PROPERTY_STREAM_FORMAT, SCOPE_OUTPUT, 0, &format, sizeof format),
                             "set the output format");
  // Instruments have no input to feed, so they get neither an input format nor the callback.
  if (!failed && !instrument) {
    failed = step(made->set_property(PROPERTY_STREAM_FORMAT, SCOPE_INPUT, 0, &format, sizeof format),
                  "set the input format");
    if (!failed) failed = step(made->set_property(PROPERTY_SET_RENDER_CALLBACK, SCOPE_INPUT, 0, &callback,
                                                  sizeof callback),
                               "connect the input");
  }
  // Initialising comes last, once the block size, formats and input are settled.
  if (!failed) failed = step(made->initialize(), "start the Audio Unit");
  // A failed load disposes of the instance on the way out, through the plugin's shared unit; only an
  // initialised one is uninitialised first.
  if (failed) return std::unexpected(std::move(*failed));
  plugin->unit_->mark_initialized();
  return plugin;
}

// The output buffers are allocated once here at the largest block size, so process() itself
// allocates none.
AuPlugin::AuPlugin(std::shared_ptr<Unit> unit, PluginInfo info, bool instrument)
    : unit_(std::move(unit)),
      info_(std::move(info)),
      input_(std::make_unique<InputRecord>()),
      out_(std::make_unique<std::array<std::array<float, MAX_BLOCK_FRAMES>, 2>>()),
      instrument_(instrument) {}

// The unit goes first, while the input record it may still read is alive.
AuPlugin::~AuPlugin() { unit_.reset(); }

void AuPlugin::process(std::span<float> left, std::span<float> right) {
  const std::size_t n = std::min(left.size(), right.size());
  // The cap matches the maximum given to the unit in load() and the length of the output buffers.
  const auto frames = static_cast<std::uint32_t>(std::min(n, MAX_BLOCK_FRAMES));
  *input_ = {left.data(), right.data(), frames};
  const TimeStamp time{sample_time_, 0, 0, 0, TIME_STAMP_SAMPLE_VALID};
  // The unit renders into separate buffers because its input callback may still read left and
  // right meanwhile. At 512 frames each buffer spans 2048 bytes.
  BufferList buffers{2, {{1, frames * 4, (*out_)[0].data()}, {1, frames * 4, (*out_)[1].data()}}};
  std::uint32_t flags = 0;
  const OSStatus status = unit_->unit()->render(&flags, time, 0, frames, buffers);
  // Time advances even when rendering fails, so the next block keeps its place.
  sample_time_ += frames;
  *input_ = {};
  // After a failure an effect leaves the caller's samples as they came, so the dry signal passes
  // through, while an instrument is silenced.
  if (status == NO_ERR) {
    std::copy_n((*out_)[0].begin(), frames, left.begin());
    std::copy_n((*out_)[1].begin(), frames, right.begin());
  } else if (instrument_) {
    std::fill_n(left.begin(), frames, 0.0f);
    std::fill_n(right.begin(), frames, 0.0f);
  }
}

void AuPlugin::note(std::uint8_t key, std::uint8_t velocity) {
  // Velocity 0 goes out as a note-off: key 60 at velocity 0 is sent as 0x80, 60, 0. Effects get no
  // notes.
  if (instrument_) unit_->unit()->midi_event(velocity > 0 ? 0x90 : 0x80, key, velocity, 0);
}

void AuPlugin::all_notes_off() {
  if (instrument_) unit_->unit()->midi_event(0xB0, 123, 0, 0);
}

void* own_view(void* unit) {
  ViewDescription view;
  std::uint32_t size = sizeof view;
  // The pointer must have been made from an AudioUnit, as Unit::native_handle does, for this cast
  // back to be valid.
  auto* implementation = static_cast<AudioUnit>(unit);
  if (implementation->get_property(PROPERTY_VIEW, SCOPE_GLOBAL, 0, &view, &size) != NO_ERR || view.make_view == nullptr) {
    return nullptr;
  }
  return view.make_view(unit, 600, 400);
}

}  // namespace native_engine::plugins::au
