/*
 * Builds a running plugin instance from an identifier and then drives it block by block. load
 * finds the registry entry, creates component, processor and controller in an InstanceParts,
 * agrees on buses and block size, switches the component on and hands the parts to an Instance
 * shared with the plugin object. Parameter changes travel through a ring whose producer end goes
 * to the component handler and whose consumer end process empties. Notes collect in events_ until
 * the next process call passes them on. The steps in load follow the order VST3 asks for: buses
 * and setup while inactive, then setActive, then setProcessing from the first block.
 */
#include "engine/plugins/vst3/vst3_plugin.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "engine/plugins/channel_mix.h"
#include "engine/plugins/vst3/vst3_scan.h"

namespace native_engine::plugins::vst3 {
namespace {

using Loaded = std::expected<std::unique_ptr<Vst3Plugin>, std::string>;

// The controller: the component itself, or a separate object made from the component's controller
// class, initialised and connected. None on any failure; that is not a load failure.
void find_controller(const Module& module, InstanceParts& parts) {
  // A component that answers for the controller interface itself needs no second initialize and no
  // link, so separate_controller stays false.
  if (auto own = query<abi::IEditController>(parts.component.get(), abi::IEDITCONTROLLER_IID)) {
    parts.controller = std::move(own);
    return;
  }
  abi::Tuid class_id{};
  if (parts.component->getControllerClassId(class_id.data()) != abi::OK) return;
  void* made = nullptr;
  const abi::tresult created = module.factory->createInstance(class_id.data(), abi::IEDITCONTROLLER_IID.data(), &made);
  // Adopted before the result is checked, so a pointer that came with an error code is still
  // released on return.
  auto controller = Ref<abi::IEditController>::adopt(static_cast<abi::IEditController*>(made));
  if (created != abi::OK || !controller) return;
  if (controller->initialize(parts.host.get()) != abi::OK) return;
  // Stored only after initialize succeeded: give_up terminates what it finds here as a separate
  // controller, and one that never started must not be terminated.
  parts.controller = std::move(controller);
  parts.separate_controller = true;
  link(parts.component.get(), parts.controller.get(), true);
}

// An arrangement has one bit per speaker, so the count of set bits is the channel count: stereo
// has two bits and gives 2. The cap bounds the sample memory the constructor reserves.
std::uint32_t channels_of(abi::SpeakerArrangement arrangement) {
  return std::min<std::uint32_t>(static_cast<std::uint32_t>(std::popcount(arrangement)), MAX_BUS_CHANNELS);
}

// Stereo is asked for; a plugin that refuses it keeps an arrangement of its own (a mono effect, say),
// which is read back and used.
BusLayout set_up_buses(const InstanceParts& parts) {
  abi::IComponent* component = parts.component.get();
  const bool has_input = component->getBusCount(abi::MEDIA_AUDIO, abi::BUS_INPUT) > 0;
  abi::SpeakerArrangement in = abi::STEREO;
  abi::SpeakerArrangement out = abi::STEREO;
  abi::IAudioProcessor* processor = parts.processor.get();
  if (processor->setBusArrangements(has_input ? &in : nullptr, has_input ? 1 : 0, &out, 1) != abi::OK) {
    // Both start as stereo and replace the request only if the plugin answers, so a failed read
    // leaves stereo in place. What was read is then proposed back to the plugin.
    abi::SpeakerArrangement own_in = abi::STEREO;
    abi::SpeakerArrangement own_out = abi::STEREO;
    if (has_input && processor->getBusArrangement(abi::BUS_INPUT, 0, own_in) == abi::OK) in = own_in;
    if (processor->getBusArrangement(abi::BUS_OUTPUT, 0, own_out) == abi::OK) out = own_out;
    processor->setBusArrangements(has_input ? &in : nullptr, has_input ? 1 : 0, &out, 1);
  }
  // Activation comes after the arrangements are settled. Just the first bus of each kind is
  // switched on, matching the single input and output that process passes.
  component->activateBus(abi::MEDIA_AUDIO, abi::BUS_OUTPUT, 0, true);
  if (has_input) component->activateBus(abi::MEDIA_AUDIO, abi::BUS_INPUT, 0, true);
  if (component->getBusCount(abi::MEDIA_EVENT, abi::BUS_INPUT) > 0) {
    component->activateBus(abi::MEDIA_EVENT, abi::BUS_INPUT, 0, true);
  }
  return {has_input, has_input ? channels_of(in) : 0, channels_of(out)};
}

abi::Event note_event(std::uint8_t key, std::uint8_t velocity) {
  abi::Event event{};
  if (velocity > 0) {
    event.type = abi::NOTE_ON_EVENT;
    event.note_on = {0, key, 0.0f, static_cast<float>(velocity / 127.0), 0, -1};
  } else {
    event.type = abi::NOTE_OFF_EVENT;
    event.note_off = {0, key, 0.0f, -1, 0.0f};
  }
  return event;
}

}  // namespace

Loaded Vst3Plugin::load(std::string_view id_view, std::uint32_t sample_rate) {
  const std::string id(id_view);
  auto entry = registered(id);
  if (!entry) {
    // An unknown id may just not have been scanned in this process yet. The list is ignored
    // because scan also fills the registry, which is then asked again.
    static_cast<void>(scan());
    entry = registered(id);
  }
  if (!entry) return std::unexpected(fmt::format("The plugin {} is not installed on this computer", id));
  auto module = load_module(entry->bundle);
  if (!module) return std::unexpected(std::move(module.error()));

  InstanceParts parts;
  parts.module = *module;
  parts.host = make<HostApplication>();
  void* made = nullptr;
  const abi::tresult created =
      (*module)->factory->createInstance(entry->class_id.data(), abi::ICOMPONENT_IID.data(), &made);
  parts.component = Ref<abi::IComponent>::adopt(static_cast<abi::IComponent*>(made));
  // The failures from here to initialize simply return, since dropping the references is enough
  // for a component that has not started.
  if (created != abi::OK) return std::unexpected(fmt::format("{} could not be created", id));
  if (!parts.component) return std::unexpected(std::string("No component"));
  if (parts.component->initialize(parts.host.get()) != abi::OK) {
    return std::unexpected(fmt::format("{} would not start", id));
  }
  // From here a failure terminates what was initialised before the references go.
  auto give_up = [&parts](std::string why) -> std::unexpected<std::string> {
    // Undone in reverse: the two objects are disconnected while both are still alive, then the
    // controller is terminated, then the component. A controller that is the component itself is
    // covered by the component's own terminate.
    if (parts.separate_controller) {
      link(parts.component.get(), parts.controller.get(), false);
      parts.controller->terminate();
    }
    parts.component->terminate();
    return std::unexpected(std::move(why));
  };
  parts.processor = query<abi::IAudioProcessor>(parts.component.get(), abi::IAUDIOPROCESSOR_IID);
  if (!parts.processor) return give_up("The plugin makes no sound");
  find_controller(**module, parts);

  auto ring = harmalux::make_spsc_ring<ParamChange>(PARAM_RING_SLOTS);
  parts.producer = std::make_shared<ParamProducer>(std::move(ring.producer));
  if (parts.controller) {
    parts.handler = make<ComponentHandler>(parts.producer);
    parts.controller->setComponentHandler(parts.handler.get());
    // Brings the controller's parameter values in line with the component's. The controller is
    // given a new stream made from the written bytes, not the one the component wrote to. A
    // component that gives no state is not a failure.
    const auto component_state = make<MemoryStream>();
    if (parts.component->getState(component_state.get()) == abi::OK) {
      const auto copy = make<MemoryStream>(component_state->bytes());
      parts.controller->setComponentState(copy.get());
    }
  }
  const BusLayout buses = set_up_buses(parts);
  // The block size announced here is the upper limit process keeps to, and the one samples_ is
  // sized for.
  abi::ProcessSetup setup{abi::REALTIME, abi::SAMPLE_32, static_cast<std::int32_t>(MAX_BLOCK_FRAMES),
                          static_cast<double>(sample_rate)};
  if (parts.processor->setupProcessing(setup) != abi::OK) {
    return give_up(fmt::format("{} would not run at {} Hz", id, sample_rate));
  }
  if (parts.component->setActive(true) != abi::OK) return give_up(fmt::format("{} would not switch on", id));

  PluginInfo info{id, scan_name(id).value_or(id), "", entry->instrument ? "instrument" : "effect", "vst3"};
  // The parts are moved away here, so give_up must not be called after this line.
  auto instance = std::make_shared<Instance>(std::move(parts));
  return std::make_unique<Vst3Plugin>(std::move(info), std::move(instance), std::move(ring.consumer),
                                      entry->instrument, buses);
}

// samples_ is one block holding the input channels first and the output channels after them; with
// two of each, the first output starts at 2 * MAX_BLOCK_FRAMES. inputs_ and outputs_ point into
// it, so samples_ must never be resized.
Vst3Plugin::Vst3Plugin(PluginInfo info, std::shared_ptr<Instance> instance, harmalux::RingConsumer<ParamChange> changes,
                       bool instrument, BusLayout buses)
    : info_(std::move(info)),
      samples_((buses.input_channels + buses.output_channels) * MAX_BLOCK_FRAMES, 0.0f),
      instance_(std::move(instance)),
      events_(make<EventList>()),
      changes_(make<ParameterChanges>()),
      ring_(std::move(changes)),
      instrument_(instrument),
      has_audio_input_(buses.has_input) {
  for (std::uint32_t c = 0; c < buses.input_channels; ++c) inputs_.push_back(samples_.data() + c * MAX_BLOCK_FRAMES);
  for (std::uint32_t c = 0; c < buses.output_channels; ++c) {
    outputs_.push_back(samples_.data() + (buses.input_channels + c) * MAX_BLOCK_FRAMES);
  }
}

Vst3Plugin::~Vst3Plugin() {
  // Runs before the members are destroyed, so instance_ is still there. A plugin that never
  // processed a block was never told to start and is not told to stop.
  if (started_) instance_->processor()->setProcessing(false);
}

void Vst3Plugin::process(std::span<float> left, std::span<float> right) {
  // Keeps the block within both spans, the channel buffers and the size promised in
  // setupProcessing.
  const std::size_t frames = std::min({left.size(), right.size(), MAX_BLOCK_FRAMES});
  abi::IAudioProcessor* processor = instance_->processor();
  if (!started_) {
    processor->setProcessing(true);
    started_ = true;
  }
  // The block's changes come off the ring in one go; those beyond the queues are dropped.
  changes_->assign(std::span(waiting_.data(), ring_.pop_slice(waiting_)));
  // Emptying the ring keeps changes that did not fit from turning up late in the following block.
  while (ring_.pop_slice(waiting_) > 0) {
  }

  // An instrument's input bus, if it has one, gets silence.
  fill_bus(inputs_, left, right, frames, !instrument_);
  // The bus records live on the stack and are valid for this call alone; the channel pointers in
  // them last as long as the plugin.
  abi::AudioBusBuffers input_bus{static_cast<std::int32_t>(inputs_.size()), 0, inputs_.data()};
  abi::AudioBusBuffers output_bus{static_cast<std::int32_t>(outputs_.size()), 0, outputs_.data()};
  // Without an audio input the bus count is 0 and the pointer null. The null entries tell the
  // plugin that the host takes no parameter changes or events back and offers no process context.
  abi::ProcessData data{abi::REALTIME,
                        abi::SAMPLE_32,
                        static_cast<std::int32_t>(frames),
                        has_audio_input_ ? 1 : 0,
                        1,
                        has_audio_input_ ? &input_bus : nullptr,
                        &output_bus,
                        changes_.get(),
                        nullptr,
                        events_.get(),
                        nullptr,
                        nullptr};
  processor->process(data);
  // Cleared after the call, so notes pushed before this block are delivered once and later ones go
  // to the next block.
  events_->clear();
  read_bus(outputs_, left, right, frames);
}

void Vst3Plugin::note(std::uint8_t key, std::uint8_t velocity) {
  // An event the list refuses is dropped; there is no retry.
  static_cast<void>(events_->push(note_event(key, velocity)));
}

void Vst3Plugin::all_notes_off() {
  for (unsigned key = 0; key < 128; ++key) {
    // Velocity 0 makes each of these a note off. The loop ends at the first refused event, leaving
    // the remaining keys without one.
    if (!events_->push(note_event(static_cast<std::uint8_t>(key), 0))) return;
  }
}

}  // namespace native_engine::plugins::vst3
