#pragma once
// The component registry and the calls the Audio Unit host makes, in the platform's shapes. No
// system registry exists here: components are registered in-process (tests register theirs), each
// with a factory for the units it implements.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace native_engine::plugins::au {

using OSStatus = std::int32_t;
inline constexpr OSStatus NO_ERR = 0;
inline constexpr OSStatus INVALID_PROPERTY = -10879;
inline constexpr OSStatus INVALID_PARAMETER = -10878;
inline constexpr OSStatus INVALID_PROPERTY_VALUE = -10851;

constexpr std::uint32_t four_cc(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}
inline constexpr std::uint32_t TYPE_EFFECT = four_cc("aufx");
inline constexpr std::uint32_t TYPE_MUSIC_EFFECT = four_cc("aumf");
inline constexpr std::uint32_t TYPE_INSTRUMENT = four_cc("aumu");

struct ComponentDescription {
  std::uint32_t type = 0;
  std::uint32_t subtype = 0;
  std::uint32_t manufacturer = 0;
  std::uint32_t flags = 0;
  std::uint32_t flags_mask = 0;
};

// Properties, scopes and their values.
enum Property : std::uint32_t {
  PROPERTY_CLASS_INFO = 0,
  PROPERTY_STREAM_FORMAT = 8,
  PROPERTY_MAXIMUM_FRAMES_PER_SLICE = 14,
  PROPERTY_PARAMETER_LIST = 3,
  PROPERTY_PARAMETER_INFO = 4,
  PROPERTY_SET_RENDER_CALLBACK = 23,
  PROPERTY_VIEW = 31,  // the unit's own view: a ViewDescription
};
enum Scope : std::uint32_t { SCOPE_GLOBAL = 0, SCOPE_INPUT = 1, SCOPE_OUTPUT = 2 };

struct StreamFormat {
  double sample_rate = 0;
  std::uint32_t format_id = 0;
  std::uint32_t format_flags = 0;
  std::uint32_t bytes_per_packet = 0;
  std::uint32_t frames_per_packet = 0;
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t channels_per_frame = 0;
  std::uint32_t bits_per_channel = 0;
  std::uint32_t reserved = 0;
};
inline constexpr std::uint32_t FORMAT_LINEAR_PCM = four_cc("lpcm");

struct Buffer {
  std::uint32_t channels = 0;
  std::uint32_t bytes = 0;
  void* data = nullptr;
};
struct BufferList {
  std::uint32_t count = 0;
  Buffer buffers[2];
};
struct TimeStamp {
  double sample_time = 0;
  std::uint64_t host_time = 0;
  double rate_scalar = 0;
  std::uint64_t word_clock_time = 0;
  std::uint32_t flags = 0;
};
inline constexpr std::uint32_t TIME_STAMP_SAMPLE_VALID = 1;

using RenderCallback = OSStatus (*)(void* ref, std::uint32_t* flags, const TimeStamp* time, std::uint32_t bus,
                                    std::uint32_t frames, BufferList* data);
struct RenderCallbackStruct {
  RenderCallback proc = nullptr;
  void* ref = nullptr;
};

// Units of a parameter that the host labels.
enum ParameterUnit : std::uint32_t {
  UNIT_GENERIC = 0, UNIT_BOOLEAN = 2, UNIT_PERCENT = 3, UNIT_SECONDS = 4, UNIT_SAMPLE_FRAMES = 5, UNIT_HERTZ = 8,
  UNIT_CENTS = 9, UNIT_DECIBELS = 13, UNIT_MILLISECONDS = 24,
};
inline constexpr std::uint32_t PARAMETER_HAS_NAME_STRING = 0x00400000;

struct ParameterInfo {
  char name[52] = {};
  std::string name_string;  // the platform's string name, used when the flag says so
  std::uint32_t unit = UNIT_GENERIC;
  float min = 0;
  float max = 0;
  float default_value = 0;
  std::uint32_t flags = 0;
};

// A unit's own editor: makes a toolkit widget (a GtkWidget here) for the unit at a preferred size.
struct ViewDescription {
  void* (*make_view)(void* unit, double width, double height) = nullptr;
};

// What a registered component implements. Property values travel as typed copies.
class UnitImplementation {
 public:
  virtual ~UnitImplementation() = default;
  virtual OSStatus set_property(Property id, Scope scope, std::uint32_t element, const void* data,
                                std::uint32_t size) = 0;
  // Writes at most `size` bytes; for the parameter list the size asked is the list's.
  virtual OSStatus get_property(Property id, Scope scope, std::uint32_t element, void* data, std::uint32_t* size) = 0;
  virtual OSStatus initialize() = 0;
  virtual void uninitialize() = 0;
  virtual OSStatus render(std::uint32_t* flags, const TimeStamp& time, std::uint32_t bus, std::uint32_t frames,
                          BufferList& data) = 0;
  virtual OSStatus set_parameter(std::uint32_t id, float value) = 0;
  virtual OSStatus get_parameter(std::uint32_t id, float& value) = 0;
  virtual OSStatus reset() = 0;
  virtual OSStatus midi_event(std::uint32_t status, std::uint32_t data1, std::uint32_t data2, std::uint32_t offset) = 0;
  // The class info: opaque bytes wrapped in a property list by the registry's calls.
  virtual std::vector<std::uint8_t> class_info() = 0;
  virtual OSStatus set_class_info(const std::vector<std::uint8_t>& bytes) = 0;
};

struct Component;
using AudioComponent = const Component*;
using AudioUnit = UnitImplementation*;

// Adds a component; its factory makes one implementation per instance.
void register_component(ComponentDescription description, std::string name,
                        std::function<std::unique_ptr<UnitImplementation>()> factory);

// The registry walk: the next component after `after` (null: from the start) whose type, subtype and
// manufacturer match the description's non-zero codes.
AudioComponent find_next(AudioComponent after, const ComponentDescription& description);
OSStatus get_description(AudioComponent component, ComponentDescription& description);
// The component's name; an error status when it has none.
OSStatus copy_name(AudioComponent component, std::string& name);
OSStatus instance_new(AudioComponent component, AudioUnit& unit);
void instance_dispose(AudioUnit unit);

// Binary property lists holding one data object: how class infos travel as bytes.
std::vector<std::uint8_t> property_list_bytes(const std::vector<std::uint8_t>& data);
std::optional<std::vector<std::uint8_t>> property_list_data(const std::vector<std::uint8_t>& bytes);

}  // namespace native_engine::plugins::au
