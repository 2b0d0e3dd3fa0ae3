/*
 * Gives names and byte layouts to what host and plugin exchange, with no code of its own beyond
 * make_id and same_id. The path runs from the module's exported function to an IPluginFactory,
 * whose class records supply the cid for createInstance; the IComponent made there is queried for
 * IAudioProcessor, and an IEditController supplies the parameters and the IPlugView. Each block
 * then travels in one ProcessData. Plugins are compiled separately against the same layout, so
 * reordering a virtual function or changing a member's type still compiles here, but calls land in
 * the wrong slot or fields are read at the wrong offset.
 */
#pragma once
// Our own declarations of the VST3 binary interface, as far as this host uses it: reference-counted
// interfaces reached through 16-byte interface ids, the factory and its class records, the
// component, processor and controller, the editor view, and the records of one process call.
// Layout follows the Itanium C++ ABI of Linux x86-64: an interface is a class of pure virtual
// functions (no virtual destructor), its slots in declaration order.

#include <array>
#include <cstdint>
#include <cstring>

namespace native_engine::plugins::vst3::abi {

using tresult = std::int32_t;
// Compare results with OK instead of testing the sign: FALSE_RESULT, INVALID_ARGUMENT and
// NOT_IMPLEMENTED are refusals and yet positive.
inline constexpr tresult OK = 0;
inline constexpr tresult FALSE_RESULT = 1;
inline constexpr tresult INVALID_ARGUMENT = 2;
inline constexpr tresult NOT_IMPLEMENTED = 3;
inline constexpr tresult NO_INTERFACE = -1;

using Tuid = std::array<char, 16>;
using TBool = std::uint8_t;
using ParamId = std::uint32_t;
using ParamValue = double;
using TChar = char16_t;
using String128 = TChar[128];
using SpeakerArrangement = std::uint64_t;

// An interface id from its four 32-bit words, each written most significant byte first.
constexpr Tuid make_id(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  Tuid id{};
  const std::uint32_t words[4] = {a, b, c, d};
  // Shifts of 24, 16, 8 and 0 take a word apart from the top, whatever the machine's byte order:
  // 0x7A4D811C as the first word becomes 7A 4D 81 1C at 0 to 3, and the second word starts at 4.
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) id[w * 4 + i] = static_cast<char>((words[w] >> (24 - 8 * i)) & 0xFF);
  }
  return id;
}

// The length is fixed at 16 because ids may hold zero bytes, as FUNKNOWN_IID does from its first
// byte, where a string comparison would stop. A null id matches nothing; any other pointer needs
// 16 readable bytes behind it.
inline bool same_id(const char* a, const Tuid& b) { return a != nullptr && std::memcmp(a, b.data(), 16) == 0; }

class FUnknown {
 public:
  // On OK the object comes with a reference that the caller gives back through release.
  virtual tresult queryInterface(const char* iid, void** object) = 0;
  virtual std::uint32_t addRef() = 0;
  virtual std::uint32_t release() = 0;

 protected:
  // Protected and not virtual: deleting through an interface pointer does not compile, which
  // leaves release as the way to let go. A virtual destructor would add two entries to the
  // function table and shift those declared after it.
  ~FUnknown() = default;
};
inline constexpr Tuid FUNKNOWN_IID = make_id(0x00000000, 0x00000000, 0xC0000000, 0x00000046);

// Carries plugin state in both directions. Reads and writes move one position, so a stream just
// filled by getState must be sought back to its start before setState reads it.
class IBStream : public FUnknown {
 public:
  virtual tresult read(void* buffer, std::int32_t bytes, std::int32_t* bytes_read) = 0;
  virtual tresult write(void* buffer, std::int32_t bytes, std::int32_t* bytes_written) = 0;
  virtual tresult seek(std::int64_t position, std::int32_t mode, std::int64_t* result) = 0;
  virtual tresult tell(std::int64_t* position) = 0;

 protected:
  ~IBStream() = default;
};
inline constexpr Tuid IBSTREAM_IID = make_id(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
// The mode says what the position is added to: on a 10-byte stream, position -4 with SEEK_FROM_END
// lands on 6.
inline constexpr std::int32_t SEEK_FROM_START = 0;
inline constexpr std::int32_t SEEK_FROM_HERE = 1;
inline constexpr std::int32_t SEEK_FROM_END = 2;

// A successful initialize is paired with terminate, which comes before the last release.
class IPluginBase : public FUnknown {
 public:
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;

 protected:
  ~IPluginBase() = default;
};

struct PFactoryInfo {
  char vendor[64];
  char url[256];
  char email[128];
  std::int32_t flags;
};

// The cid is what createInstance takes; the category, compared with AUDIO_MODULE_CLASS, tells
// audio processors from the other classes a factory may list, such as separate controllers.
struct PClassInfo {
  Tuid cid;
  std::int32_t cardinality;
  char category[32];
  char name[64];
};

struct PClassInfo2 {
  Tuid cid;
  std::int32_t cardinality;
  char category[32];
  char name[64];
  std::uint32_t class_flags;
  char sub_categories[128];
  char vendor[64];
  char version[64];
  char sdk_version[64];
};

class IPluginFactory : public FUnknown {
 public:
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual std::int32_t countClasses() = 0;
  virtual tresult getClassInfo(std::int32_t index, PClassInfo* info) = 0;
  virtual tresult createInstance(const char* cid, const char* iid, void** object) = 0;

 protected:
  ~IPluginFactory() = default;
};
inline constexpr Tuid IPLUGINFACTORY_IID = make_id(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);

// Newer factories derive from older ones, which appends slots: getClassInfo2 is slot 7, after
// three from FUnknown and four from IPluginFactory. An older factory has nothing there, so use
// this type only on a pointer obtained by querying for IPLUGINFACTORY2_IID.
class IPluginFactory2 : public IPluginFactory {
 public:
  virtual tresult getClassInfo2(std::int32_t index, PClassInfo2* info) = 0;

 protected:
  ~IPluginFactory2() = default;
};
inline constexpr Tuid IPLUGINFACTORY2_IID = make_id(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);

// Class information in UTF-16, for classes registered that way (their getClassInfo answers false).
struct PClassInfoW {
  Tuid cid;
  std::int32_t cardinality;
  char category[32];
  TChar name[64];
  std::uint32_t class_flags;
  char sub_categories[128];
  TChar vendor[64];
  TChar version[64];
  TChar sdk_version[64];
};
// 16 + 4 + 32 + 128 + 4 + 128 + 3 * 128, with two bytes to a TChar and no padding. Declaring a
// name as char by mistake would change the sum and stop the build.
static_assert(sizeof(PClassInfoW) == 696);

class IPluginFactory3 : public IPluginFactory2 {
 public:
  virtual tresult getClassInfoUnicode(std::int32_t index, PClassInfoW* info) = 0;
  virtual tresult setHostContext(FUnknown* context) = 0;

 protected:
  ~IPluginFactory3() = default;
};
inline constexpr Tuid IPLUGINFACTORY3_IID = make_id(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);

inline constexpr const char* AUDIO_MODULE_CLASS = "Audio Module Class";

// Buses.
inline constexpr std::int32_t MEDIA_AUDIO = 0;
inline constexpr std::int32_t MEDIA_EVENT = 1;
inline constexpr std::int32_t BUS_INPUT = 0;
inline constexpr std::int32_t BUS_OUTPUT = 1;
// Each speaker is one bit, so the number of set bits is the channel count: 0x3 has two, 1 << 19
// has one.
inline constexpr SpeakerArrangement STEREO = 0x3;  // left and right
inline constexpr SpeakerArrangement MONO = 1u << 19;

struct BusInfo {
  std::int32_t media_type;
  std::int32_t direction;
  std::int32_t channel_count;
  String128 name;
  std::int32_t bus_type;
  std::uint32_t flags;
};

struct RoutingInfo {
  std::int32_t media_type;
  std::int32_t bus_index;
  std::int32_t channel;
};

class IComponent : public IPluginBase {
 public:
  // Writes 16 bytes, the class id of a separate controller to create from the same factory. A
  // component that is its own controller is queried for IEDITCONTROLLER_IID instead.
  virtual tresult getControllerClassId(char* class_id) = 0;
  virtual tresult setIoMode(std::int32_t mode) = 0;
  virtual std::int32_t getBusCount(std::int32_t type, std::int32_t direction) = 0;
  virtual tresult getBusInfo(std::int32_t type, std::int32_t direction, std::int32_t index, BusInfo& bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo& in, RoutingInfo& out) = 0;
  virtual tresult activateBus(std::int32_t type, std::int32_t direction, std::int32_t index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;

 protected:
  ~IComponent() = default;
};
inline constexpr Tuid ICOMPONENT_IID = make_id(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);

// Events (48 bytes each).
inline constexpr std::uint16_t NOTE_ON_EVENT = 0;
inline constexpr std::uint16_t NOTE_OFF_EVENT = 1;

struct NoteOnEvent {
  std::int16_t channel;
  std::int16_t pitch;
  float tuning;
  float velocity;
  std::int32_t length;
  std::int32_t note_id;
};

struct NoteOffEvent {
  std::int16_t channel;
  std::int16_t pitch;
  float velocity;
  std::int32_t note_id;
  float tuning;
};

struct Event {
  std::int32_t bus_index;
  // Counted in frames from the start of the block, so it stays below the block's num_samples.
  std::int32_t sample_offset;
  double ppq_position;
  std::uint16_t flags;
  std::uint16_t type;
  // The fields before it end at 20; the 8-byte alignment of the last member moves the union to 24,
  // and its 24 bytes bring the event to 48. With the two note records alone the union would start
  // at 20 and the event would take 40 bytes, so a plugin would read the pitch from the wrong
  // place.
  union {
    NoteOnEvent note_on;
    NoteOffEvent note_off;
    alignas(8) unsigned char other[24];  // the event kinds this host never sends
  };
};
static_assert(sizeof(Event) == 48);

class IEventList : public FUnknown {
 public:
  virtual std::int32_t getEventCount() = 0;
  virtual tresult getEvent(std::int32_t index, Event& event) = 0;
  virtual tresult addEvent(Event& event) = 0;

 protected:
  ~IEventList() = default;
};
inline constexpr Tuid IEVENTLIST_IID = make_id(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);

// One parameter's changes within a block, as points of frame offset and value. The values are
// normalized, 0 to 1, so a plain value goes through the controller's plainParamToNormalized first.
class IParamValueQueue : public FUnknown {
 public:
  virtual ParamId getParameterId() = 0;
  virtual std::int32_t getPointCount() = 0;
  virtual tresult getPoint(std::int32_t index, std::int32_t& sample_offset, ParamValue& value) = 0;
  virtual tresult addPoint(std::int32_t sample_offset, ParamValue value, std::int32_t& index) = 0;

 protected:
  ~IParamValueQueue() = default;
};
inline constexpr Tuid IPARAMVALUEQUEUE_IID = make_id(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);

// Holds one queue for each parameter that changes in the block; addParameterData returns the queue
// for an id, and the points are then added to that queue.
class IParameterChanges : public FUnknown {
 public:
  virtual std::int32_t getParameterCount() = 0;
  virtual IParamValueQueue* getParameterData(std::int32_t index) = 0;
  virtual IParamValueQueue* addParameterData(const ParamId& id, std::int32_t& index) = 0;

 protected:
  ~IParameterChanges() = default;
};
inline constexpr Tuid IPARAMETERCHANGES_IID = make_id(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);

// Processing.
inline constexpr std::int32_t REALTIME = 0;
inline constexpr std::int32_t SAMPLE_32 = 0;

// max_samples_per_block is a promise to the plugin, which may size its buffers by it: a later
// num_samples may be smaller but not larger.
struct ProcessSetup {
  std::int32_t process_mode;
  std::int32_t symbolic_sample_size;
  std::int32_t max_samples_per_block;
  double sample_rate;
};

// silence_flags has one bit per channel, the lowest for the first. channel_buffers32 points to
// num_channels pointers, one to each channel's own run of samples, so the audio is not
// interleaved.
struct AudioBusBuffers {
  std::int32_t num_channels;
  std::uint64_t silence_flags;
  float** channel_buffers32;
};

// num_inputs and num_outputs count buses, not channels: one stereo input is num_inputs 1 with
// num_channels 2 in its AudioBusBuffers. The five 32-bit fields end at 20, so four bytes of
// padding put the first pointer at 24.
struct ProcessData {
  std::int32_t process_mode;
  std::int32_t symbolic_sample_size;
  std::int32_t num_samples;
  std::int32_t num_inputs;
  std::int32_t num_outputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* input_parameter_changes;
  IParameterChanges* output_parameter_changes;
  IEventList* input_events;
  IEventList* output_events;
  void* process_context;
};

class IAudioProcessor : public FUnknown {
 public:
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, std::int32_t input_count, SpeakerArrangement* outputs,
                                     std::int32_t output_count) = 0;
  virtual tresult getBusArrangement(std::int32_t direction, std::int32_t index, SpeakerArrangement& arrangement) = 0;
  virtual tresult canProcessSampleSize(std::int32_t size) = 0;
  virtual std::uint32_t getLatencySamples() = 0;
  // Called while the component is inactive. Then come setActive, setProcessing and the process
  // calls, and stopping undoes the two switches in reverse order.
  virtual tresult setupProcessing(ProcessSetup& setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  virtual tresult process(ProcessData& data) = 0;
  virtual std::uint32_t getTailSamples() = 0;

 protected:
  ~IAudioProcessor() = default;
};
inline constexpr Tuid IAUDIOPROCESSOR_IID = make_id(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);

// Parameters and the controller.
inline constexpr std::int32_t PARAM_IS_READ_ONLY = 1 << 1;
// Flags combine, so test them with a bitwise and: a parameter that is both read-only and hidden
// has 2 + 16 = 18, which equals neither constant.
inline constexpr std::int32_t PARAM_IS_HIDDEN = 1 << 4;

// A step_count of 0 means a continuous parameter and 1 a switch. The default is normalized and
// needs normalizedParamToPlain before it can stand beside plain values.
struct ParameterInfo {
  ParamId id;
  String128 title;
  String128 short_title;
  String128 units;
  std::int32_t step_count;
  ParamValue default_normalized_value;
  std::int32_t unit_id;
  std::int32_t flags;
};

// Implemented by the host and called by the plugin when the user edits in its view: beginEdit, any
// number of performEdit calls, then endEdit for the same id.
class IComponentHandler : public FUnknown {
 public:
  virtual tresult beginEdit(ParamId id) = 0;
  virtual tresult performEdit(ParamId id, ParamValue normalized) = 0;
  virtual tresult endEdit(ParamId id) = 0;
  virtual tresult restartComponent(std::int32_t flags) = 0;

 protected:
  ~IComponentHandler() = default;
};
inline constexpr Tuid ICOMPONENTHANDLER_IID = make_id(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);

// Holds edges, not a size: left 10, top 20, right 810, bottom 620 is a view 800 wide and 600 high.
struct ViewRect {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};

inline constexpr const char* VIEW_EDITOR = "editor";
inline constexpr const char* PLATFORM_X11 = "X11EmbedWindowID";

// The host asks isPlatformTypeSupported and gives the frame before it calls attached; an attached
// view gets removed before its last release.
class IPlugView : public FUnknown {
 public:
  virtual tresult isPlatformTypeSupported(const char* type) = 0;
  // With PLATFORM_X11 the parent is the X11 window id itself, carried in a pointer-sized value,
  // and must not be dereferenced.
  virtual tresult attached(void* parent, const char* type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(char16_t key, std::int16_t key_code, std::int16_t modifiers) = 0;
  virtual tresult onKeyUp(char16_t key, std::int16_t key_code, std::int16_t modifiers) = 0;
  virtual tresult getSize(ViewRect* size) = 0;
  virtual tresult onSize(ViewRect* size) = 0;
  virtual tresult onFocus(TBool state) = 0;
  // The plugin uses this pointer as an IPlugFrame, so pass the FUnknown base of the frame's
  // IPlugFrame part. In an object that also implements IRunLoop, the other base would put
  // registerEventHandler where the plugin calls resizeView.
  virtual tresult setFrame(FUnknown* frame) = 0;
  virtual tresult canResize() = 0;
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;

 protected:
  ~IPlugView() = default;
};
inline constexpr Tuid IPLUGVIEW_IID = make_id(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);

// Linux has no global run loop: the frame a host gives a view also offers one, on which the
// editor registers descriptors to watch and timers.
class IPlugFrame : public FUnknown {
 public:
  // The request comes from the plugin; the host resizes its window and then confirms the new size
  // through the view's onSize.
  virtual tresult resizeView(IPlugView* view, ViewRect* size) = 0;

 protected:
  ~IPlugFrame() = default;
};
inline constexpr Tuid IPLUGFRAME_IID = make_id(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);

class IEventHandler : public FUnknown {
 public:
  virtual void onFDIsSet(int fd) = 0;

 protected:
  ~IEventHandler() = default;
};
inline constexpr Tuid IEVENTHANDLER_IID = make_id(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);

class ITimerHandler : public FUnknown {
 public:
  virtual void onTimer() = 0;

 protected:
  ~ITimerHandler() = default;
};
inline constexpr Tuid ITIMERHANDLER_IID = make_id(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);

class IRunLoop : public FUnknown {
 public:
  virtual tresult registerEventHandler(IEventHandler* handler, int fd) = 0;
  // Takes no descriptor, so the handler's pointer is the key by which its registration is found
  // again.
  virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
  virtual tresult registerTimer(ITimerHandler* handler, std::uint64_t milliseconds) = 0;
  virtual tresult unregisterTimer(ITimerHandler* handler) = 0;

 protected:
  ~IRunLoop() = default;
};
inline constexpr Tuid IRUNLOOP_IID = make_id(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);

class IEditController : public IPluginBase {
 public:
  // Receives the state written by the component, not the controller's own, so that the parameter
  // values shown match the sound. The controller's own data goes through setState and getState
  // below.
  virtual tresult setComponentState(IBStream* state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual std::int32_t getParameterCount() = 0;
  virtual tresult getParameterInfo(std::int32_t index, ParameterInfo& info) = 0;
  virtual tresult getParamStringByValue(ParamId id, ParamValue normalized, String128 text) = 0;
  virtual tresult getParamValueByString(ParamId id, TChar* text, ParamValue& normalized) = 0;
  // The mapping belongs to the plugin and may be curved, so it cannot be worked out from the two
  // ends. Only if it is linear from -60 to 0 does a normalized 0.5 give -30.
  virtual ParamValue normalizedParamToPlain(ParamId id, ParamValue normalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamId id, ParamValue plain) = 0;
  virtual ParamValue getParamNormalized(ParamId id) = 0;
  virtual tresult setParamNormalized(ParamId id, ParamValue normalized) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  // The caller owns the reference it gets and releases it; a null result means there is no such
  // view.
  virtual IPlugView* createView(const char* name) = 0;

 protected:
  ~IEditController() = default;
};
inline constexpr Tuid IEDITCONTROLLER_IID = make_id(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);

// Messages between the component and a separate controller.
class IAttributeList : public FUnknown {
 public:
  virtual tresult setInt(const char* id, std::int64_t value) = 0;
  virtual tresult getInt(const char* id, std::int64_t& value) = 0;
  virtual tresult setFloat(const char* id, double value) = 0;
  virtual tresult getFloat(const char* id, double& value) = 0;
  virtual tresult setString(const char* id, const TChar* text) = 0;
  // The size is in bytes, not characters: a buffer of 128 TChar is passed as 256.
  virtual tresult getString(const char* id, TChar* text, std::uint32_t size_in_bytes) = 0;
  virtual tresult setBinary(const char* id, const void* data, std::uint32_t size_in_bytes) = 0;
  // Hands back a pointer instead of filling a buffer, so the bytes stay with the list and must be
  // copied if they are needed after it.
  virtual tresult getBinary(const char* id, const void*& data, std::uint32_t& size_in_bytes) = 0;

 protected:
  ~IAttributeList() = default;
};
inline constexpr Tuid IATTRIBUTELIST_IID = make_id(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);

class IMessage : public FUnknown {
 public:
  virtual const char* getMessageID() = 0;
  virtual void setMessageID(const char* id) = 0;
  virtual IAttributeList* getAttributes() = 0;

 protected:
  ~IMessage() = default;
};
inline constexpr Tuid IMESSAGE_IID = make_id(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);

// Component and controller are each connected to the other, so that notify can carry messages both
// ways; both links are undone before the two are terminated.
class IConnectionPoint : public FUnknown {
 public:
  virtual tresult connect(IConnectionPoint* other) = 0;
  virtual tresult disconnect(IConnectionPoint* other) = 0;
  virtual tresult notify(IMessage* message) = 0;

 protected:
  ~IConnectionPoint() = default;
};
inline constexpr Tuid ICONNECTIONPOINT_IID = make_id(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);

class IHostApplication : public FUnknown {
 public:
  virtual tresult getName(String128 name) = 0;
  // Lets the plugin obtain host-made objects, such as an IMessage to send through notify. Both ids
  // are 16 raw bytes, to be compared with same_id.
  virtual tresult createInstance(char* cid, char* iid, void** object) = 0;

 protected:
  ~IHostApplication() = default;
};
inline constexpr Tuid IHOSTAPPLICATION_IID = make_id(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);

// The module's exported functions on Linux.
using ModuleEntryFn = bool (*)(void* library);
using GetPluginFactoryFn = IPluginFactory* (*)();
using ModuleExitFn = bool (*)();

}  // namespace native_engine::plugins::vst3::abi
