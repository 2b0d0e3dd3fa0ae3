// A gain effect whose controller is an object of its own, connected to the processor: a linear
// gain, a log-scaled cutoff, a three-position switch and a hidden parameter; states of both halves;
// editors that embed an X11 window at 640 × 480 (or report no size, in the "Small" variant). The
// last block's parameter changes are kept for tests (harmalux_test_changes) without allocating.
#include <X11/Xlib.h>

#include <cmath>
#include <cstdint>

#include "vst3_kit.h"

namespace {

using namespace test_vst3;

// Applies a gain to stereo audio in one object and keeps the parameters for the host in another,
// each made from its own class id. The processor names its controller by id, and the connection
// between them carries no data: the host brings the processor's saved gain to the controller
// through setComponentState. Both hold normalized values, and to_plain and to_normalized convert
// them. The editor comes from the controller, and process leaves its parameter changes in a table
// shared by the whole library, which harmalux_test_changes reads.
constexpr abi::Tuid GAIN_CID = abi::make_id(0x48A1B2C3, 0x00000000, 0x00000000, 0x0A0B0CFF);
constexpr abi::Tuid GAIN_CONTROLLER_CID = abi::make_id(0x48A1B2C3, 0x00000000, 0x00000000, 0x0A0B0C01);
constexpr abi::Tuid SMALL_CID = abi::make_id(0x48A1B2C3, 0x00000001, 0x00000000, 0x00000000);
constexpr abi::Tuid SMALL_CONTROLLER_CID = abi::make_id(0x48A1B2C3, 0x00000001, 0x00000000, 0x00000001);

// The ids start at 1 and have no gaps: getParameterInfo makes them from index + 1, and the
// controller uses them as indexes into its values.
enum : std::uint32_t { GAIN = 1, CUTOFF = 2, MODE = 3, SECRET = 4 };

// The last block's changes, written only on the rendering thread.
struct Change {
  std::uint32_t id;
  double value;
};
// Of fixed size so that process can fill it without allocating. Entries beyond the current count
// are left over from earlier blocks.
Change last_changes[256];
// Stored after the entries, so a reader that sees a count also sees the entries it covers. The
// entries are not atomic themselves, so reading them must not overlap a running process call.
std::atomic<int> last_change_count{0};

// Takes a normalized value from 0 to 1. A gain of 0.5 becomes 1.0, the level that changes nothing.
// A cutoff of 0 gives 20, 0.5 gives about 632 and 1 gives 20000, so equal steps multiply the
// frequency by equal factors.
double to_plain(std::uint32_t id, double n) {
  switch (id) {
    case GAIN: return 2.0 * n;
    case CUTOFF: return 20.0 * std::pow(1000.0, n);
    // Splits the range into three equal parts: 0.5 gives floor(1.5) = 1. The upper limit is needed
    // for exactly 1.0, where the floor would give a fourth position, 3.
    case MODE: return std::fmin(2.0, std::floor(n * 3.0));
    default: return n;
  }
}

double to_normalized(std::uint32_t id, double plain) {
  switch (id) {
    case GAIN: return plain / 2.0;
    // The inverse of the power above: 200 gives log(10) / log(1000), a third. The plain value must
    // be greater than zero for the logarithm to be finite.
    case CUTOFF: return std::log(plain / 20.0) / std::log(1000.0);
    // Positions 0, 1 and 2 become 0, 0.5 and 1, and to_plain takes each of them back to the same
    // position.
    case MODE: return plain / 2.0;
    default: return plain;
  }
}

class Processor : public Object<abi::IComponent, abi::IAudioProcessor, abi::IConnectionPoint> {
 public:
  explicit Processor(bool small)
      : Object(abi::ICOMPONENT_IID, {abi::IAUDIOPROCESSOR_IID, abi::ICONNECTIONPOINT_IID}), small_(small) {}

  abi::tresult initialize(abi::FUnknown*) override {
    log("processor-initialize" + where());
    return abi::OK;
  }
  abi::tresult terminate() override {
    log("processor-terminate" + where());
    return abi::OK;
  }
  abi::tresult getControllerClassId(char* class_id) override {
    // Writes the 16 raw bytes of the id, without a terminator. The id has to be that of the
    // controller listed in CLASSES for the same variant.
    std::memcpy(class_id, (small_ ? SMALL_CONTROLLER_CID : GAIN_CONTROLLER_CID).data(), 16);
    return abi::OK;
  }
  abi::tresult setIoMode(std::int32_t) override { return abi::OK; }
  // One audio bus in each direction, and none for other media types.
  std::int32_t getBusCount(std::int32_t type, std::int32_t) override { return type == abi::MEDIA_AUDIO ? 1 : 0; }
  abi::tresult getBusInfo(std::int32_t, std::int32_t, std::int32_t, abi::BusInfo&) override { return abi::OK; }
  abi::tresult getRoutingInfo(abi::RoutingInfo&, abi::RoutingInfo&) override { return abi::NOT_IMPLEMENTED; }
  abi::tresult activateBus(std::int32_t type, std::int32_t direction, std::int32_t index, abi::TBool state) override {
    log("activate-bus " + std::to_string(type) + " " + std::to_string(direction) + " " + std::to_string(index) + " " +
        std::to_string(state));
    return abi::OK;
  }
  abi::tresult setActive(abi::TBool state) override {
    log("processor-active " + std::to_string(state) + where());
    return abi::OK;
  }
  abi::tresult setState(abi::IBStream* stream) override {
    const auto bytes = read_all(stream);
    // A state of another length is refused before the copy, so the gain keeps its value.
    if (bytes.size() != sizeof(double)) return abi::FALSE_RESULT;
    std::memcpy(&gain_, bytes.data(), sizeof gain_);
    return abi::OK;
  }
  abi::tresult getState(abi::IBStream* stream) override {
    // The state is the normalized gain as eight raw bytes. The controller's setComponentState
    // reads the same layout, so the two must change together.
    std::vector<std::uint8_t> bytes(sizeof gain_);
    std::memcpy(bytes.data(), &gain_, sizeof gain_);
    write_all(stream, bytes);
    return abi::OK;
  }

  abi::tresult setBusArrangements(abi::SpeakerArrangement* inputs, std::int32_t input_count,
                                  abi::SpeakerArrangement* outputs, std::int32_t output_count) override {
    // The input list is read only if it has an entry, so a call without inputs logs "0:0". The
    // output list must have at least one.
    log("arrangements " + std::to_string(input_count) + ":" + std::to_string(input_count > 0 ? inputs[0] : 0) + " " +
        std::to_string(output_count) + ":" + std::to_string(outputs[0]));
    return abi::OK;
  }
  abi::tresult getBusArrangement(std::int32_t, std::int32_t, abi::SpeakerArrangement& a) override {
    a = abi::STEREO;
    return abi::OK;
  }
  abi::tresult canProcessSampleSize(std::int32_t size) override { return size == abi::SAMPLE_32 ? abi::OK : abi::FALSE_RESULT; }
  std::uint32_t getLatencySamples() override { return 0; }
  abi::tresult setupProcessing(abi::ProcessSetup& setup) override {
    log("setup " + std::to_string(setup.max_samples_per_block) + " " + std::to_string(static_cast<int>(setup.sample_rate)));
    // The setup is logged before this test, so refused rates appear in the log too. Both ends are
    // excluded: 384000 is accepted, 400000 is not.
    return setup.sample_rate > 0 && setup.sample_rate < 400000 ? abi::OK : abi::FALSE_RESULT;
  }
  abi::tresult setProcessing(abi::TBool state) override {
    log("processing " + std::to_string(state) + where());
    return abi::OK;
  }
  abi::tresult process(abi::ProcessData& data) override {
    int count = 0;
    // The host may pass no change list. The count then stays 0, and storing it below empties the
    // record of the block before.
    if (abi::IParameterChanges* changes = data.input_parameter_changes) {
      for (std::int32_t i = 0; i < changes->getParameterCount(); ++i) {
        abi::IParamValueQueue* queue = changes->getParameterData(i);
        std::int32_t offset = 0;
        double value = 0;
        // Only the first point of each queue is used and its offset is ignored, so a change holds
        // from the block's first sample. A queue that yields no point is left out of the record.
        if (queue->getPoint(0, offset, value) != abi::OK) continue;
        if (queue->getParameterId() == GAIN) gain_ = value;
        // Changes past the 256th are dropped from the record only; the gain has already been taken
        // from them above.
        if (count < 256) last_changes[count++] = {queue->getParameterId(), value};
      }
    }
    last_change_count = count;
    // Converted once for the block, as the gain cannot change within it: a normalized 0.25 halves
    // the samples.
    const float gain = static_cast<float>(to_plain(GAIN, gain_));
    for (int channel = 0; channel < 2; ++channel) {
      for (std::int32_t s = 0; s < data.num_samples; ++s) {
        data.outputs[0].channel_buffers32[channel][s] = data.inputs[0].channel_buffers32[channel][s] * gain;
      }
    }
    return abi::OK;
  }
  std::uint32_t getTailSamples() override { return 0; }

  abi::tresult connect(abi::IConnectionPoint*) override {
    log("processor-connect");
    return abi::OK;
  }
  abi::tresult disconnect(abi::IConnectionPoint*) override {
    log("processor-disconnect");
    return abi::OK;
  }
  abi::tresult notify(abi::IMessage*) override { return abi::OK; }

 private:
  bool small_;
  // Normalized, like the values the host sends, so the start value of 0.5 passes the sound through
  // unchanged.
  double gain_ = 0.5;
};

// An editor that embeds a plain X11 window of its size into the host's parent.
class View : public Object<abi::IPlugView> {
 public:
  explicit View(bool small) : Object(abi::IPLUGVIEW_IID, {}), small_(small) {}
  abi::tresult isPlatformTypeSupported(const char* type) override {
    return std::string_view(type) == "X11EmbedWindowID" ? abi::OK : abi::FALSE_RESULT;
  }
  abi::tresult attached(void* parent, const char* type) override {
    log(std::string("attached ") + type + where());
    // The view opens a connection of its own. If that fails it still answers OK, but has no
    // window, and removed then only logs.
    display_ = XOpenDisplay(nullptr);
    if (display_ != nullptr) {
      // The parent pointer carries the X11 window id as a number; it is not an address and must
      // not be dereferenced.
      window_ = XCreateSimpleWindow(display_, static_cast<Window>(reinterpret_cast<std::uintptr_t>(parent)), 0, 0,
                                    small_ ? 150 : 640, small_ ? 80 : 480, 0, 0, 0x336699);
      XMapWindow(display_, window_);
      // Xlib holds requests back in a buffer and nothing here reads events from this connection,
      // so without the flush the window might not appear.
      XFlush(display_);
    }
    return abi::OK;
  }
  abi::tresult removed() override {
    log("removed" + where());
    if (display_ != nullptr) {
      // The window has to go first, since it is destroyed through the connection closed next.
      // Clearing the pointer makes a second call to removed do nothing but log.
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
      display_ = nullptr;
    }
    return abi::OK;
  }
  abi::tresult onWheel(float) override { return abi::OK; }
  abi::tresult onKeyDown(char16_t, std::int16_t, std::int16_t) override { return abi::OK; }
  abi::tresult onKeyUp(char16_t, std::int16_t, std::int16_t) override { return abi::OK; }
  abi::tresult getSize(abi::ViewRect* size) override {
    // The rectangle is left untouched here, so the host has to manage without a size, although
    // attached makes a 150 by 80 window.
    if (small_) return abi::FALSE_RESULT;
    *size = {10, 10, 650, 490};
    return abi::OK;
  }
  abi::tresult onSize(abi::ViewRect*) override { return abi::OK; }
  abi::tresult onFocus(abi::TBool) override { return abi::OK; }
  abi::tresult setFrame(abi::FUnknown*) override { return abi::OK; }
  abi::tresult canResize() override { return abi::FALSE_RESULT; }
  abi::tresult checkSizeConstraint(abi::ViewRect*) override { return abi::OK; }

 private:
  bool small_;
  Display* display_ = nullptr;
  Window window_ = 0;
};

class Controller : public Object<abi::IEditController, abi::IConnectionPoint> {
 public:
  explicit Controller(bool small) : Object(abi::IEDITCONTROLLER_IID, {abi::ICONNECTIONPOINT_IID}), small_(small) {}

  abi::tresult initialize(abi::FUnknown* context) override {
    // The host application names itself.
    void* host = nullptr;
    std::string name = "?";
    // The query hands over a reference, which is released once the name is read. A host without
    // this interface is logged as "?".
    if (context->queryInterface(abi::IHOSTAPPLICATION_IID.data(), &host) == abi::OK) {
      auto* application = static_cast<abi::IHostApplication*>(host);
      // Starts out as zeros, so the loop below ends at once if getName writes nothing.
      abi::String128 text{};
      application->getName(text);
      name.clear();
      // Keeps only the low byte of each character, which is enough for ASCII names.
      for (const abi::TChar* c = text; *c != 0; ++c) name += static_cast<char>(*c);
      application->release();
    }
    log("controller-initialize " + name + where());
    return abi::OK;
  }
  abi::tresult terminate() override {
    log("controller-terminate" + where());
    return abi::OK;
  }
  abi::tresult setComponentState(abi::IBStream* stream) override {
    const auto bytes = read_all(stream);
    // A state of another length changes nothing, yet the call still answers OK and the log shows
    // the length received.
    if (bytes.size() == sizeof(double)) std::memcpy(&values_[GAIN], bytes.data(), sizeof(double));
    log("controller-component-state " + std::to_string(bytes.size()));
    return abi::OK;
  }
  abi::tresult setState(abi::IBStream* stream) override {
    const auto bytes = read_all(stream);
    log("controller-state " + std::string(bytes.begin(), bytes.end()));
    // The fourth byte is the switch position as a digit: "ctl1" gives 0.5 and "ctl2" gives 1.
    if (bytes.size() == 4) values_[MODE] = (bytes[3] - '0') / 2.0;
    return abi::OK;
  }
  abi::tresult getState(abi::IBStream* stream) override {
    // The reverse of setState. Adding 0.5 before the cut to an integer rounds to the nearest
    // position: 0.5 gives 1.5 and so the digit 1.
    write_all(stream, {'c', 't', 'l', static_cast<std::uint8_t>('0' + static_cast<int>(values_[MODE] * 2.0 + 0.5))});
    return abi::OK;
  }
  std::int32_t getParameterCount() override { return 4; }
  abi::tresult getParameterInfo(std::int32_t index, abi::ParameterInfo& info) override {
    static const char* const titles[] = {"Gain", "Cutoff", "Mode", "Secret"};
    static const char* const units[] = {"x", "Hz", "", ""};
    if (index < 0 || index > 3) return abi::INVALID_ARGUMENT;
    info.id = static_cast<std::uint32_t>(index + 1);
    copy_text16(info.title, titles[index]);
    copy_text16(info.short_title, titles[index]);
    copy_text16(info.units, units[index]);
    // Counts the steps between positions, so the three-position switch has 2. Zero marks a
    // continuous parameter.
    info.step_count = info.id == MODE ? 2 : 0;
    // The gain's default matches the start values in both the processor and the controller; a
    // change to one needs the others changed too.
    info.default_normalized_value = info.id == GAIN ? 0.5 : 0.0;
    info.flags = info.id == SECRET ? abi::PARAM_IS_HIDDEN : 1;
    return abi::OK;
  }
  abi::tresult getParamStringByValue(abi::ParamId, abi::ParamValue, abi::String128) override { return abi::FALSE_RESULT; }
  abi::tresult getParamValueByString(abi::ParamId, abi::TChar*, abi::ParamValue&) override { return abi::FALSE_RESULT; }
  abi::ParamValue normalizedParamToPlain(abi::ParamId id, abi::ParamValue n) override { return to_plain(id, n); }
  abi::ParamValue plainParamToNormalized(abi::ParamId id, abi::ParamValue plain) override { return to_normalized(id, plain); }
  // The bound protects the array: an unknown id reads as 0, and setParamNormalized ignores it
  // while still answering OK.
  abi::ParamValue getParamNormalized(abi::ParamId id) override { return id < 5 ? values_[id] : 0; }
  abi::tresult setParamNormalized(abi::ParamId id, abi::ParamValue value) override {
    if (id < 5) values_[id] = value;
    return abi::OK;
  }
  abi::tresult setComponentHandler(abi::IComponentHandler* handler) override {
    log(std::string("handler ") + (handler != nullptr ? "given" : "none"));
    handler_ = handler;
    // Holds a reference of its own for as long as the pointer is kept; disconnect gives it back.
    if (handler_ != nullptr) handler_->addRef();
    return abi::OK;
  }
  abi::IPlugView* createView(const char* name) override {
    if (std::string_view(name) != "editor") return nullptr;
    // The controller keeps no pointer to the view, so its lifetime is in the caller's hands.
    return new View(small_);
  }
  abi::tresult connect(abi::IConnectionPoint*) override {
    log("controller-connect");
    return abi::OK;
  }
  abi::tresult disconnect(abi::IConnectionPoint*) override {
    log("controller-disconnect");
    if (handler_ != nullptr) handler_->release();
    // Cleared so that a second disconnect does not release the same reference again.
    handler_ = nullptr;
    return abi::OK;
  }
  abi::tresult notify(abi::IMessage*) override { return abi::OK; }

 private:
  bool small_;
  // Indexed by parameter id, so slot 0 belongs to no parameter and the gain sits in slot 1.
  double values_[5] = {0, 0.5, 0, 0, 0};
  abi::IComponentHandler* handler_ = nullptr;
};

// Fixing class and variant as template arguments gives each table row a plain function without
// parameters to point to.
template <class T, bool SMALL>
abi::FUnknown* create() {
  return (new T(SMALL))->unknown();
}

// Each processor row needs the controller row of its variant, because getControllerClassId sends
// the host to that id.
const ClassEntry CLASSES[] = {
    {GAIN_CID, "Audio Module Class", "Test VST3 Gain", "Fx", &create<Processor, false>},
    {GAIN_CONTROLLER_CID, "Component Controller Class", "Test VST3 Gain Controller", "", &create<Controller, false>},
    {SMALL_CID, "Audio Module Class", "Test VST3 Small", "Fx|Filter", &create<Processor, true>},
    {SMALL_CONTROLLER_CID, "Component Controller Class", "Test VST3 Small Controller", "", &create<Controller, true>},
};

}  // namespace

TEST_VST3_MODULE(CLASSES)

// The parameter changes of the last block: copies at most `capacity` and returns their number.
extern "C" __attribute__((visibility("default"))) int harmalux_test_changes(std::uint32_t* ids, double* values,
                                                                           int capacity) {
  const int count = last_change_count.load();
  for (int i = 0; i < count && i < capacity; ++i) {
    ids[i] = last_changes[i].id;
    values[i] = last_changes[i].value;
  }
  // The number recorded, not the number copied: with 5 changes and room for 3, three are copied
  // and 5 is returned.
  return count;
}
