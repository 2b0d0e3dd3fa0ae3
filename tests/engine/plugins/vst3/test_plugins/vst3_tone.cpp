// An instrument whose component is its own controller: a sine tone for the last note held, one
// "Level" parameter and a state of its own. Beside it, a bare effect with no controller at all.
// The last block's note events are kept for tests (harmalux_test_notes) without allocating.
#include <cmath>
#include <cstdint>
#include <numbers>

#include "vst3_kit.h"

namespace {

using namespace test_vst3;

constexpr abi::Tuid TONE_CID = abi::make_id(0x70A1E000, 0x11111111, 0x22222222, 0x33333333);
constexpr abi::Tuid BARE_CID = abi::make_id(0x0BA4E000, 0x44444444, 0x55555555, 0x66666666);
// The id differs from the parameter's index, which is 0, so a caller that confuses the two finds
// nothing.
constexpr std::uint32_t LEVEL = 7;

// process writes these without a lock, so a test has to read them between blocks. The array's
// fixed size is what spares process an allocation.
int last_note_count = 0;
std::int16_t last_pitches[600];

// Component, processor and controller share one object and so one level_: setParamNormalized,
// setState and a change arriving in process all write the value that the next samples use.
class Tone : public Object<abi::IComponent, abi::IAudioProcessor, abi::IEditController> {
 public:
  Tone() : Object(abi::ICOMPONENT_IID, {abi::IAUDIOPROCESSOR_IID, abi::IEDITCONTROLLER_IID}) {}

  abi::tresult initialize(abi::FUnknown*) override {
    log("tone-initialize" + where());
    return abi::OK;
  }
  abi::tresult terminate() override {
    log("tone-terminate" + where());
    return abi::OK;
  }
  // The refusal tells a host that there is no separate controller class, so it has to ask the
  // component itself for IEditController.
  abi::tresult getControllerClassId(char*) override { return abi::FALSE_RESULT; }
  abi::tresult setIoMode(std::int32_t) override { return abi::OK; }
  // One event input and one audio output; audio inputs and event outputs are reported as none.
  std::int32_t getBusCount(std::int32_t type, std::int32_t direction) override {
    if (type == abi::MEDIA_EVENT) return direction == abi::BUS_INPUT ? 1 : 0;
    return direction == abi::BUS_OUTPUT ? 1 : 0;
  }
  abi::tresult getBusInfo(std::int32_t, std::int32_t, std::int32_t, abi::BusInfo&) override { return abi::OK; }
  abi::tresult getRoutingInfo(abi::RoutingInfo&, abi::RoutingInfo&) override { return abi::NOT_IMPLEMENTED; }
  abi::tresult activateBus(std::int32_t type, std::int32_t direction, std::int32_t index, abi::TBool state) override {
    log("activate-bus " + std::to_string(type) + " " + std::to_string(direction) + " " + std::to_string(index) + " " +
        std::to_string(state));
    return abi::OK;
  }
  abi::tresult setActive(abi::TBool state) override {
    log("tone-active " + std::to_string(state) + where());
    return abi::OK;
  }
  // One state serves component and controller: "TONE" and the level as a double.
  abi::tresult setState(abi::IBStream* stream) override {
    const auto bytes = read_all(stream);
    // 12 bytes are the 4 of the tag and the 8 of a double. Anything else is refused before level_
    // is touched.
    if (bytes.size() != 12 || std::memcmp(bytes.data(), "TONE", 4) != 0) return abi::FALSE_RESULT;
    // Copied bytewise because offset 4 in the buffer need not be aligned for a double.
    std::memcpy(&level_, bytes.data() + 4, sizeof level_);
    return abi::OK;
  }
  abi::tresult getState(abi::IBStream* stream) override {
    std::vector<std::uint8_t> bytes = {'T', 'O', 'N', 'E'};
    bytes.resize(12);
    std::memcpy(bytes.data() + 4, &level_, sizeof level_);
    write_all(stream, bytes);
    return abi::OK;
  }

  abi::tresult setBusArrangements(abi::SpeakerArrangement*, std::int32_t input_count, abi::SpeakerArrangement*,
                                  std::int32_t output_count) override {
    log("arrangements " + std::to_string(input_count) + " " + std::to_string(output_count));
    return abi::OK;
  }
  abi::tresult getBusArrangement(std::int32_t, std::int32_t, abi::SpeakerArrangement& a) override {
    a = abi::STEREO;
    return abi::OK;
  }
  abi::tresult canProcessSampleSize(std::int32_t) override { return abi::OK; }
  std::uint32_t getLatencySamples() override { return 0; }
  abi::tresult setupProcessing(abi::ProcessSetup& setup) override {
    rate_ = setup.sample_rate;
    return abi::OK;
  }
  abi::tresult setProcessing(abi::TBool state) override {
    log("tone-processing " + std::to_string(state) + where());
    return abi::OK;
  }
  abi::tresult process(abi::ProcessData& data) override {
    int count = 0;
    for (std::int32_t i = 0; i < data.input_events->getEventCount(); ++i) {
      abi::Event event{};
      if (data.input_events->getEvent(i, event) != abi::OK) continue;
      // Recording stops at 600 but playing does not: a later event still reaches the branches
      // below.
      if (count < 600) last_pitches[count++] = event.note_on.pitch;
      if (event.type == abi::NOTE_ON_EVENT) {
        // The newest note takes over the single voice, and phase_ runs on, so the wave changes
        // pitch without a jump in phase.
        pitch_ = event.note_on.pitch;
        amplitude_ = event.note_on.velocity;
      } else if (event.type == abi::NOTE_OFF_EVENT && event.note_off.pitch == pitch_) {
        // Only the end of the sounding pitch silences the voice: after 60 on and 64 on, 60 off
        // changes nothing and 64 off gives silence.
        amplitude_ = 0;
      }
    }
    last_note_count = count;
    if (abi::IParameterChanges* changes = data.input_parameter_changes) {
      for (std::int32_t i = 0; i < changes->getParameterCount(); ++i) {
        std::int32_t offset = 0;
        double value = 0;
        abi::IParamValueQueue* queue = changes->getParameterData(i);
        // Changes are taken after the events and before the first sample, whatever their offset,
        // so the whole block sounds at the new level.
        if (queue->getParameterId() == LEVEL && queue->getPoint(0, offset, value) == abi::OK) level_ = value;
      }
    }
    // The share of a cycle that one sample advances. Pitch 69 at 48000 Hz gives 440 / 48000, about
    // 0.0092; pitch 81, an octave up, gives twice that.
    const double step = 440.0 * std::pow(2.0, (pitch_ - 69) / 12.0) / rate_;
    for (std::int32_t s = 0; s < data.num_samples; ++s) {
      const auto sample = static_cast<float>(amplitude_ * level_ * std::sin(2.0 * std::numbers::pi * phase_));
      // Phase is kept between blocks so the wave continues across their border, and wrapped below
      // 1 so it doesn't lose precision as it grows.
      phase_ = std::fmod(phase_ + step, 1.0);
      // Both channels are written without looking at the channel count, so the host must give the
      // stereo output that getBusArrangement reports.
      data.outputs[0].channel_buffers32[0][s] = sample;
      data.outputs[0].channel_buffers32[1][s] = sample;
    }
    return abi::OK;
  }
  std::uint32_t getTailSamples() override { return 0; }

  abi::tresult setComponentState(abi::IBStream* stream) override {
    // The bytes are only counted for the log: setState on this same object has already taken the
    // level. A state from getState counts 12.
    log("tone-component-state " + std::to_string(read_all(stream).size()));
    return abi::OK;
  }
  std::int32_t getParameterCount() override { return 1; }
  abi::tresult getParameterInfo(std::int32_t index, abi::ParameterInfo& info) override {
    if (index != 0) return abi::INVALID_ARGUMENT;
    info.id = LEVEL;
    copy_text16(info.title, "Level");
    copy_text16(info.units, "");
    // Matches the value level_ starts with, so a fresh instance stands at its default.
    info.default_normalized_value = 0.8;
    return abi::OK;
  }
  abi::tresult getParamStringByValue(abi::ParamId, abi::ParamValue, abi::String128) override { return abi::FALSE_RESULT; }
  abi::tresult getParamValueByString(abi::ParamId, abi::TChar*, abi::ParamValue&) override { return abi::FALSE_RESULT; }
  // Plain and normalized values are the same here, so both conversions hand back what they got.
  abi::ParamValue normalizedParamToPlain(abi::ParamId, abi::ParamValue n) override { return n; }
  abi::ParamValue plainParamToNormalized(abi::ParamId, abi::ParamValue plain) override { return plain; }
  abi::ParamValue getParamNormalized(abi::ParamId) override { return level_; }
  abi::tresult setParamNormalized(abi::ParamId, abi::ParamValue value) override {
    level_ = value;
    return abi::OK;
  }
  abi::tresult setComponentHandler(abi::IComponentHandler*) override { return abi::OK; }
  abi::IPlugView* createView(const char*) override { return nullptr; }

 private:
  // Process divides by the rate, so it starts at a usable value even before setupProcessing gives
  // the real one.
  double rate_ = 48000;
  double level_ = 0.8;
  double phase_ = 0;
  double amplitude_ = 0;
  int pitch_ = 69;
};

// An effect that passes its input through and has no controller.
using Bare = Effect<>;

// Each instantiation is a plain function without arguments, which is what a ClassEntry can hold a
// pointer to.
template <class T>
abi::FUnknown* create() {
  return (new T())->unknown();
}

const ClassEntry CLASSES[] = {
    {TONE_CID, "Audio Module Class", "Test VST3 Tone", "Instrument|Synth", &create<Tone>},
    {BARE_CID, "Audio Module Class", "Test VST3 Bare", "Fx", &create<Bare>},
};

}  // namespace

TEST_VST3_MODULE(CLASSES)

// The note events of the last block: copies at most `capacity` pitches and returns their number.
extern "C" __attribute__((visibility("default"))) int harmalux_test_notes(std::int16_t* pitches, int capacity) {
  // The return value is the number kept, not the number copied: with 12 kept and a capacity of 10,
  // ten are written and 12 is returned.
  for (int i = 0; i < last_note_count && i < capacity; ++i) pitches[i] = last_pitches[i];
  return last_note_count;
}
