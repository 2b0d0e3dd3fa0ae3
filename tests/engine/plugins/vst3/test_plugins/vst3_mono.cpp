// A mono effect: it refuses stereo buses and keeps one channel in and one out, scaled by its
// "Volume", a parameter in dB whose normalized 0 is −∞ dB (a linear amplitude of 0). What its last
// block was given is kept for tests (harmalux_test_mono) without allocating.
#include <atomic>
#include <cmath>

#include "vst3_kit.h"

namespace {

using namespace test_vst3;

constexpr abi::Tuid MONO_CID = abi::make_id(0x00000001, 0x4D4F4E4F, 0, 1);
constexpr abi::Tuid MONO_CONTROLLER_CID = abi::make_id(0x00000001, 0x4D4F4E4F, 0, 2);
// Links the two halves: the controller publishes this id and the component looks for it in the
// incoming change queues.
constexpr std::uint32_t VOLUME = 1;

// Written by process and read by harmalux_test_mono, possibly on another thread. Each value is
// atomic by itself, but the four are not one snapshot, so read them between blocks.
std::atomic<int> given_inputs{0};
std::atomic<int> given_outputs{0};
std::atomic<int> last_change_count{0};
std::atomic<double> last_change{0};

class Mono : public Effect<> {
 public:
  abi::tresult getControllerClassId(char* class_id) override {
    std::memcpy(class_id, MONO_CONTROLLER_CID.data(), 16);
    return abi::OK;
  }
  abi::tresult setBusArrangements(abi::SpeakerArrangement* inputs, std::int32_t input_count,
                                  abi::SpeakerArrangement* outputs, std::int32_t output_count) override {
    // The counts are tested before the arrays are read, so an empty list is refused without
    // touching its pointer.
    const bool mono = input_count == 1 && inputs[0] == abi::MONO && output_count == 1 && outputs[0] == abi::MONO;
    log(std::string("arrangements ") + (mono ? "mono" : "refused"));
    return mono ? abi::OK : abi::FALSE_RESULT;
  }
  abi::tresult getBusArrangement(std::int32_t, std::int32_t, abi::SpeakerArrangement& a) override {
    a = abi::MONO;
    return abi::OK;
  }
  abi::tresult process(abi::ProcessData& data) override {
    int count = 0;
    if (abi::IParameterChanges* changes = data.input_parameter_changes) {
      for (std::int32_t i = 0; i < changes->getParameterCount(); ++i) {
        abi::IParamValueQueue* queue = changes->getParameterData(i);
        std::int32_t offset = 0;
        double value = 0;
        // Takes the first point of a queue and ignores its offset: a value of 0.25 at sample 100
        // scales the block from sample 0. Queues of other parameters, or without a point, are not
        // counted.
        if (queue->getParameterId() != VOLUME || queue->getPoint(0, offset, value) != abi::OK) continue;
        volume_ = value;
        last_change = value;
        ++count;
      }
    }
    // Set on every block, so one without changes resets the count to 0, while last_change keeps
    // the earlier value.
    last_change_count = count;
    given_inputs = data.inputs[0].num_channels;
    given_outputs = data.outputs[0].num_channels;
    for (std::int32_t s = 0; s < data.num_samples; ++s) {
      // The normalized value is itself the linear gain, so no dB conversion is needed here: 0.5
      // halves each sample.
      data.outputs[0].channel_buffers32[0][s] = static_cast<float>(volume_) * data.inputs[0].channel_buffers32[0][s];
    }
    return abi::OK;
  }

 private:
  // Must match the controller's value_ and default_normalized_value, so that both sides agree
  // before any change arrives.
  double volume_ = 0.5;
};

class VolumeController : public Controller {
 public:
  std::int32_t getParameterCount() override { return 1; }
  abi::tresult getParameterInfo(std::int32_t index, abi::ParameterInfo& info) override {
    if (index != 0) return abi::INVALID_ARGUMENT;
    info.id = VOLUME;
    copy_text16(info.title, "Volume");
    copy_text16(info.units, "dB");
    info.default_normalized_value = 0.5;
    return abi::OK;
  }
  // A gain of 1 gives 0 dB and 0.5 gives about -6.02 dB.
  abi::ParamValue normalizedParamToPlain(abi::ParamId, abi::ParamValue n) override { return 20.0 * std::log10(n); }
  abi::ParamValue plainParamToNormalized(abi::ParamId, abi::ParamValue plain) override {
    // The inverse of normalizedParamToPlain: -20 dB gives 0.1, and negative infinity gives 0.
    return std::pow(10.0, plain / 20.0);
  }
  abi::ParamValue getParamNormalized(abi::ParamId) override { return value_; }
  abi::tresult setParamNormalized(abi::ParamId, abi::ParamValue value) override {
    value_ = value;
    return abi::OK;
  }

 private:
  // The controller's own copy. Setting it does not reach the component, whose volume changes
  // through process alone.
  double value_ = 0.5;
};

abi::FUnknown* mono() { return (new Mono())->unknown(); }
abi::FUnknown* controller() { return (new VolumeController())->unknown(); }

const ClassEntry CLASSES[] = {
    {MONO_CID, "Audio Module Class", "Test VST3 Mono", "Fx|Mono", &mono},
    {MONO_CONTROLLER_CID, "Component Controller Class", "Test VST3 Mono Controller", "", &controller},
};

}  // namespace

// Needs the array itself, not a pointer to it, because the macro works out the count with sizeof;
// here that gives 2.
TEST_VST3_MODULE(CLASSES)

// The channels of the last block's buses, and how many volume changes it got (the last one's value).
extern "C" __attribute__((visibility("default"))) void harmalux_test_mono(int* inputs, int* outputs, int* changes,
                                                                         double* last) {
  *inputs = given_inputs;
  *outputs = given_outputs;
  *changes = last_change_count;
  *last = last_change;
}
