/*
 * Loads a CLAP plugin and renders it block by block. Loading resolves the id to a bundle, opens
 * its library, creates and activates the plugin, then splits a parameter ring: the Instance gets
 * the producing end and the ClapPlugin the consuming end. Notes queued between blocks and changes
 * popped from the ring meet in one EventList, which the plugin reads through C callbacks during
 * process and which is emptied afterwards. Processing starts lazily on the first block and is
 * stopped in the destructor, before this object lets go of the Instance.
 */
#include "engine/plugins/clap/clap_plugin.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/plugins/clap/clap_host.h"
#include "engine/plugins/clap/clap_library.h"
#include "engine/plugins/clap/clap_scan.h"

namespace native_engine::plugins::clap {
namespace {

using Loaded = std::expected<std::unique_ptr<ClapPlugin>, std::string>;

// Time is 0 for each event, so they all take effect at the first frame of the block. That also
// keeps the list in time order, as CLAP requires, without sorting.
constexpr abi::EventHeader header(std::uint32_t size, std::uint16_t type) {
  return {size, 0, abi::CORE_EVENT_SPACE, type, 0};
}

// A plugin that is initialised and active. The pointer owns nothing: until load wraps it in an
// Instance, no destructor will take the plugin down.
struct Created {
  const abi::Plugin* plugin;
  bool instrument;
  PortLayout ports;
};

// Creation up to a running instance. A plugin that was created but could not be destroyed keeps its
// host record for the rest of the process, since it may still use it.
std::expected<Created, std::string> create(const ClapLibrary& library, std::unique_ptr<Host>& host,
                                           const std::string& bare_id, std::uint32_t sample_rate) {
  // The factory receives a C string, which would end at an embedded NUL and could name a different
  // plugin.
  if (bare_id.find('\0') != std::string::npos) return std::unexpected(std::string("A bad plugin id"));
  const abi::PluginFactory* factory = library.factory;
  if (factory->create_plugin == nullptr) return std::unexpected(std::string("The factory cannot create plugins"));
  const abi::Plugin* plugin = factory->create_plugin(factory, &host->clap, bare_id.c_str());
  if (plugin == nullptr) return std::unexpected(fmt::format("{} could not be created", bare_id));
  // Destroys the plugin when it can be; otherwise its host record stays with it.
  auto give_up = [&](std::string why) -> std::unexpected<std::string> {
    if (plugin->destroy != nullptr) {
      plugin->destroy(plugin);
      return std::unexpected(std::move(why));
    }
    // Releasing the pointer on purpose leaves the host record allocated, because the undestroyed
    // plugin still holds its address.
    static_cast<void>(host.release());
    return std::unexpected(std::move(why));
  };
  // A plugin without a descriptor cannot say what it is: a failed creation.
  if (plugin->desc == nullptr) return give_up(fmt::format("{} could not be created", bare_id));
  if (plugin->init == nullptr) {
    static_cast<void>(host.release());
    return std::unexpected(std::string("No init"));
  }
  if (!plugin->init(plugin)) {
    if (plugin->destroy == nullptr) return give_up("No destroy");
    return give_up(fmt::format("{} would not start", bare_id));
  }
  // The standard has the ports asked for while the plugin is not active yet. Every declared port gets
  // buffers; an instrument's inputs get silence.
  const bool instrument = std::string_view(kind_of(*plugin->desc)) == "instrument";
  PortLayout ports = port_layout(plugin, instrument);
  if (plugin->activate == nullptr) {
    static_cast<void>(host.release());
    return std::unexpected(std::string("No activate"));
  }
  // Promises blocks of 1 to MAX_BLOCK_FRAMES frames. ClapPlugin::process cuts its blocks to the
  // same upper limit, so the two must change together.
  if (!plugin->activate(plugin, sample_rate, 1, MAX_BLOCK_FRAMES)) {
    if (plugin->destroy == nullptr) return give_up("No destroy");
    return give_up(fmt::format("{} would not run at {} Hz", bare_id, sample_rate));
  }
  return Created{plugin, instrument, std::move(ports)};
}

}  // namespace

EventList::EventList() {
  // Both vectors are capped at MAX_EVENTS where they are filled, so this reservation means
  // push_back never allocates on the rendering thread.
  notes.reserve(MAX_EVENTS);
  params.reserve(MAX_EVENTS);
  // The list stores this object's own address as its context. Moving or copying an EventList would
  // leave that pointing at the old one, which is why ClapPlugin keeps it behind a unique_ptr.
  list = {this, &events_size, &events_get};
}

std::uint32_t events_size(const abi::InputEvents* list) {
  const auto* events = static_cast<const EventList*>(list->ctx);
  return static_cast<std::uint32_t>(events->params.size() + events->notes.size());
}

// Lays the two vectors end to end as one index range. With 3 changes and 2 notes, index 2 is the
// last change, 3 and 4 are the notes, and 5 gives null. The header is the first member of either
// event, so the plugin can cast the pointer to the full type.
const abi::EventHeader* events_get(const abi::InputEvents* list, std::uint32_t index) {
  const auto* events = static_cast<const EventList*>(list->ctx);
  if (index < events->params.size()) return &events->params[index].header;
  index -= static_cast<std::uint32_t>(events->params.size());
  if (index < events->notes.size()) return &events->notes[index].header;
  return nullptr;
}

// Whatever the plugin sends out is accepted and discarded.
bool events_push(const abi::OutputEvents*, const abi::EventHeader*) { return true; }

Loaded ClapPlugin::load(std::string_view id, std::uint32_t sample_rate) {
  if (!id.starts_with("clap:")) return std::unexpected(fmt::format("Not a CLAP id: {}", id));
  // Drops the five characters of "clap:", so "clap:org.example.synth" is looked up as
  // "org.example.synth". The info built below keeps the full id.
  const std::string bare_id(id.substr(5));
  auto bundle = bundle_of(bare_id);
  if (!bundle) {
    // An unknown id costs one scan, and only the second lookup decides whether the plugin is
    // installed.
    static_cast<void>(scan());
    bundle = bundle_of(bare_id);
  }
  if (!bundle) return std::unexpected(fmt::format("The plugin {} is not installed on this computer", bare_id));
  auto library = load_library(*bundle);
  if (!library) return std::unexpected(std::move(library.error()));

  auto host = make_host();
  const auto created = create(**library, host, bare_id, sample_rate);
  if (!created) return std::unexpected(created.error());
  const abi::PluginDescriptor& descriptor = *created->plugin->desc;
  PluginInfo info{std::string(id), text(descriptor.name), text(descriptor.vendor), kind_of(descriptor), "clap"};

  auto ring = harmalux::make_spsc_ring<ParamChange>(PARAM_RING_SLOTS);
  // From here the Instance owns the plugin, the host record and a share of the library, and its
  // destructor does the taking down.
  auto instance =
      std::make_shared<Instance>(std::move(host), std::move(*library), created->plugin, std::move(ring.producer));
  return std::make_unique<ClapPlugin>(std::move(info), std::move(instance), std::move(ring.consumer),
                                      created->instrument, created->ports);
}

ClapPlugin::ClapPlugin(PluginInfo info, std::shared_ptr<Instance> instance, harmalux::RingConsumer<ParamChange> changes,
                       bool instrument, const PortLayout& ports)
    : info_(std::move(info)),
      ports_(ports, MAX_BLOCK_FRAMES),
      instance_(std::move(instance)),
      events_(std::make_unique<EventList>()),
      changes_(std::move(changes)),
      instrument_(instrument) {}

// The body runs before instance_ is released, so the plugin pointer is still valid, and
// stop_processing comes before the deactivate in Instance's teardown. Another holder of the
// control may keep the plugin alive after this, active but no longer processing.
ClapPlugin::~ClapPlugin() {
  const abi::Plugin* plugin = instance_->plugin();
  if (started_ && plugin->stop_processing != nullptr) {
    const AudioThreadCall marked;
    plugin->stop_processing(plugin);
  }
}

void ClapPlugin::process(std::span<float> left, std::span<float> right) {
  // Samples past this count are left as they came in.
  const std::size_t frames = std::min({left.size(), right.size(), MAX_BLOCK_FRAMES});
  const abi::Plugin* plugin = instance_->plugin();
  // Marks the thread for the rest of the function, so the plugin's thread check answers "audio"
  // during start_processing as well as process.
  const AudioThreadCall marked;
  if (!started_) {
    // On refusal the buffers stay untouched and queued events stay queued; the next block tries
    // again.
    if (plugin->start_processing == nullptr || !plugin->start_processing(plugin)) return;
    started_ = true;
  }
  while (auto change = changes_.try_pop()) {
    // Popping goes on when the list is full, so the ring is emptied and the excess dropped. With
    // 700 changes waiting, the first 512 are delivered and the other 188 are lost.
    if (events_->params.size() >= MAX_EVENTS) continue;
    // The -1 fields are CLAP wildcards for note id, port, channel and key: the change applies to
    // the whole plugin, not to one voice.
    events_->params.push_back({header(sizeof(abi::EventParamValue), abi::EVENT_PARAM_VALUE), change->id, nullptr, -1,
                               -1, -1, -1, change->value});
  }
  ports_.feed(left, right, frames);
  const abi::OutputEvents out_events{nullptr, &events_push};
  // The null third field is the transport: the plugin is given no tempo or song position.
  const abi::Process block{static_cast<std::int64_t>(steady_time_),
                           static_cast<std::uint32_t>(frames),
                           nullptr,
                           ports_.inputs(),
                           ports_.outputs(),
                           ports_.input_count(),
                           ports_.output_count(),
                           &events_->list,
                           &out_events};
  if (plugin->process != nullptr) plugin->process(plugin, &block);
  // Clearing keeps the capacity reserved at load. It happens even when the plugin has no process
  // function, so old events cannot pile up.
  events_->notes.clear();
  events_->params.clear();
  // Counts frames handed over so far: after blocks of 512 and 256 frames, the next one starts at
  // 768.
  steady_time_ += frames;
  // A plugin without an output port leaves an effect dry and an instrument silent.
  if (!ports_.take(left, right, frames) && instrument_) {
    std::fill_n(left.begin(), frames, 0.0f);
    std::fill_n(right.begin(), frames, 0.0f);
  }
}

void ClapPlugin::queue_note(std::uint8_t key, std::uint8_t velocity) {
  if (events_->notes.size() >= MAX_EVENTS) return;
  // Velocity 0 means note off, as in MIDI. Other velocities scale to CLAP's 0 to 1 range: 127
  // becomes 1.0 and 64 about 0.504.
  const std::uint16_t type = velocity > 0 ? abi::EVENT_NOTE_ON : abi::EVENT_NOTE_OFF;
  events_->notes.push_back({header(sizeof(abi::EventNote), type), -1, 0, 0, key, velocity / 127.0});
}

void ClapPlugin::note(std::uint8_t key, std::uint8_t velocity) { queue_note(key, velocity); }

// Sends a note off for each of the 128 keys, without tracking which ones sound. They land behind
// notes already queued for the same block and count towards the same MAX_EVENTS.
void ClapPlugin::all_notes_off() {
  for (unsigned key = 0; key < 128; ++key) queue_note(static_cast<std::uint8_t>(key), 0);
}

}  // namespace native_engine::plugins::clap
