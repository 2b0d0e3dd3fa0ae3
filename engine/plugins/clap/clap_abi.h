/*
 * Declares plain C records and tables of function pointers through which host and plugin call each
 * other across a binary boundary. A library's PluginEntry leads to a PluginFactory, which creates
 * a Plugin for a given Host. Further tables are fetched by text id through get_extension and cast
 * from void pointers to the type that belongs to the id. Audio and events then travel in a Process
 * record for each block. Field order and width are the contract, so reordering or resizing a field
 * breaks plugins that are already built.
 */
#pragma once
// The CLAP binary interface (version 1.2.2) as this host uses it: only the records, function tables,
// event types and flags that the engine touches, laid out as the published interface lays them out.
// Plugins of our tests are built against the same declarations.

#include <cstddef>
#include <cstdint>

namespace native_engine::plugins::clap::abi {

inline constexpr std::uint32_t VERSION_MAJOR = 1;
inline constexpr std::uint32_t VERSION_MINOR = 2;
inline constexpr std::uint32_t VERSION_REVISION = 2;

// Ids are compared as text, since host and plugin each have their own copy of the string; the
// spelling must match exactly.
inline constexpr const char* PLUGIN_FACTORY_ID = "clap.plugin-factory";
inline constexpr const char* EXT_PARAMS = "clap.params";
inline constexpr const char* EXT_STATE = "clap.state";
inline constexpr const char* EXT_GUI = "clap.gui";
inline constexpr const char* EXT_THREAD_CHECK = "clap.thread-check";
inline constexpr const char* EXT_AUDIO_PORTS = "clap.audio-ports";
inline constexpr const char* WINDOW_API_X11 = "x11";

// Event type numbers have meaning only within their space, so a reader checks space_id before
// type.
inline constexpr std::uint16_t CORE_EVENT_SPACE = 0;
inline constexpr std::uint16_t EVENT_NOTE_ON = 0;
inline constexpr std::uint16_t EVENT_NOTE_OFF = 1;
inline constexpr std::uint16_t EVENT_PARAM_VALUE = 5;

inline constexpr std::uint32_t PARAM_IS_HIDDEN = 1u << 2;
inline constexpr std::uint32_t PARAM_IS_READONLY = 1u << 3;

inline constexpr std::uint32_t AUDIO_PORT_IS_MAIN = 1u << 0;

// These lengths are part of the layout: changing one moves each field after the array.
inline constexpr std::size_t NAME_SIZE = 256;
inline constexpr std::size_t PATH_SIZE = 1024;

extern "C" {

struct Version {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t revision;
};

inline constexpr Version VERSION{VERSION_MAJOR, VERSION_MINOR, VERSION_REVISION};

// Callbacks receive only this record, so host_data is the way back to the host's own object. The
// record must outlive the plugins created with it.
struct Host {
  Version clap_version;
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  const void* (*get_extension)(const Host* host, const char* extension_id);
  void (*request_restart)(const Host* host);
  void (*request_process)(const Host* host);
  // Asks for a later call of Plugin::on_main_thread on the main thread.
  void (*request_callback)(const Host* host);
};

// Supplied by the host through Host::get_extension, unlike the params, state, GUI and audio port
// tables, which the plugin supplies.
struct HostThreadCheck {
  bool (*is_main_thread)(const Host* host);
  bool (*is_audio_thread)(const Host* host);
};

struct PluginDescriptor {
  Version clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  const char* const* features;  // ends with a null entry
};

// Stands first in each event, so a pointer to it can be cast to the full record once space and
// type are known. size counts the whole event, 40 for an EventNote, and time is a frame offset
// within the block.
struct EventHeader {
  std::uint32_t size;
  std::uint32_t time;
  std::uint16_t space_id;
  std::uint16_t type;
  std::uint32_t flags;
};

// A -1 in note_id, port_index, channel or key stands for any. Velocity runs from 0 to 1.
struct EventNote {
  EventHeader header;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double velocity;
};

// value is in the parameter's own range, not scaled to 0 to 1. cookie is the pointer from
// ParamInfo, or null.
struct EventParamValue {
  EventHeader header;
  std::uint32_t param_id;
  void* cookie;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double value;
};

// Valid indexes run from 0 to size - 1, and events are ordered by time.
struct InputEvents {
  void* ctx;
  std::uint32_t (*size)(const InputEvents* list);
  const EventHeader* (*get)(const InputEvents* list, std::uint32_t index);
};

struct OutputEvents {
  void* ctx;
  bool (*try_push)(const OutputEvents* list, const EventHeader* event);
};

// Samples are held per channel, in either data32 or data64. Each bit of constant_mask marks a
// channel that holds one value throughout: 3 marks channels 0 and 1.
struct AudioBuffer {
  float** data32;
  double** data64;
  std::uint32_t channel_count;
  std::uint32_t latency;
  std::uint64_t constant_mask;
};

// A null transport means that the host has no timeline to offer, and a steady_time of -1 that it
// has no running clock.
struct Process {
  std::int64_t steady_time;
  std::uint32_t frames_count;
  const void* transport;
  const AudioBuffer* audio_inputs;
  AudioBuffer* audio_outputs;
  std::uint32_t audio_inputs_count;
  std::uint32_t audio_outputs_count;
  const InputEvents* in_events;
  const OutputEvents* out_events;
};

// Calls nest: init, activate, start_processing, process for each block, then stop_processing,
// deactivate and destroy. The sample rate and frame limits hold from activate until deactivate.
struct Plugin {
  const PluginDescriptor* desc;
  void* plugin_data;
  bool (*init)(const Plugin* plugin);
  void (*destroy)(const Plugin* plugin);
  bool (*activate)(const Plugin* plugin, double sample_rate, std::uint32_t min_frames, std::uint32_t max_frames);
  void (*deactivate)(const Plugin* plugin);
  bool (*start_processing)(const Plugin* plugin);
  void (*stop_processing)(const Plugin* plugin);
  void (*reset)(const Plugin* plugin);
  std::int32_t (*process)(const Plugin* plugin, const Process* process);
  const void* (*get_extension)(const Plugin* plugin, const char* id);
  void (*on_main_thread)(const Plugin* plugin);
};

// Descriptors are listed by index below the count, but a plugin is created by its descriptor's id;
// null means failure.
struct PluginFactory {
  std::uint32_t (*get_plugin_count)(const PluginFactory* factory);
  const PluginDescriptor* (*get_plugin_descriptor)(const PluginFactory* factory, std::uint32_t index);
  const Plugin* (*create_plugin)(const PluginFactory* factory, const Host* host, const char* plugin_id);
};

// init must succeed before get_factory is used, and deinit comes last.
struct PluginEntry {
  Version clap_version;
  bool (*init)(const char* plugin_path);
  void (*deinit)();
  const void* (*get_factory)(const char* factory_id);
};

struct ParamInfo {
  std::uint32_t id;
  std::uint32_t flags;
  void* cookie;
  char name[NAME_SIZE];
  char module[PATH_SIZE];
  double min_value;
  double max_value;
  double default_value;
};

// Parameters are listed by index but read and written by ParamInfo::id, which need not equal the
// index. flush passes parameter events while process is not being called.
struct PluginParams {
  std::uint32_t (*count)(const Plugin* plugin);
  bool (*get_info)(const Plugin* plugin, std::uint32_t index, ParamInfo* info);
  bool (*get_value)(const Plugin* plugin, std::uint32_t id, double* value);
  bool (*value_to_text)(const Plugin* plugin, std::uint32_t id, double value, char* text, std::uint32_t capacity);
  bool (*text_to_value)(const Plugin* plugin, std::uint32_t id, const char* text, double* value);
  void (*flush)(const Plugin* plugin, const InputEvents* in, const OutputEvents* out);
};

struct AudioPortInfo {
  std::uint32_t id;
  char name[NAME_SIZE];
  std::uint32_t flags;
  std::uint32_t channel_count;
  const char* port_type;  // "mono", "stereo", another name, or null
  std::uint32_t in_place_pair;
};

struct PluginAudioPorts {
  std::uint32_t (*count)(const Plugin* plugin, bool is_input);
  bool (*get)(const Plugin* plugin, std::uint32_t index, bool is_input, AudioPortInfo* info);
};

// write may take fewer bytes than offered and returns how many, or -1 on error, so a writer loops
// until all are taken.
struct OutputStream {
  void* ctx;
  std::int64_t (*write)(const OutputStream* stream, const void* buffer, std::uint64_t size);
};

// read returns the bytes delivered, 0 at the end and -1 on error.
struct InputStream {
  void* ctx;
  std::int64_t (*read)(const InputStream* stream, void* buffer, std::uint64_t size);
};

struct PluginState {
  bool (*save)(const Plugin* plugin, const OutputStream* stream);
  bool (*load)(const Plugin* plugin, const InputStream* stream);
};

// api tells which union member is set. For X11 that is the window's id itself, not a pointer to
// it.
struct Window {
  const char* api;
  union {
    void* cocoa;
    unsigned long x11;
    void* win32;
    void* ptr;
  };
};

struct GuiResizeHints {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  std::uint32_t aspect_ratio_width;
  std::uint32_t aspect_ratio_height;
};

// create comes before the sizing and parenting calls. set_parent embeds the view in a host window,
// while set_transient is for a floating one.
struct PluginGui {
  bool (*is_api_supported)(const Plugin* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const Plugin* plugin, const char** api, bool* is_floating);
  bool (*create)(const Plugin* plugin, const char* api, bool is_floating);
  void (*destroy)(const Plugin* plugin);
  bool (*set_scale)(const Plugin* plugin, double scale);
  bool (*get_size)(const Plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*can_resize)(const Plugin* plugin);
  bool (*get_resize_hints)(const Plugin* plugin, GuiResizeHints* hints);
  bool (*adjust_size)(const Plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*set_size)(const Plugin* plugin, std::uint32_t width, std::uint32_t height);
  bool (*set_parent)(const Plugin* plugin, const Window* window);
  bool (*set_transient)(const Plugin* plugin, const Window* window);
  void (*suggest_title)(const Plugin* plugin, const char* title);
  bool (*show)(const Plugin* plugin);
  bool (*hide)(const Plugin* plugin);
};

}  // extern "C"

// The published layout, checked where a slip would silently garble what a plugin reads.
static_assert(sizeof(EventNote) == 40);
static_assert(sizeof(EventParamValue) == 56);
// The offsets assume 8-byte pointers: cookie ends at 32, the four note fields at 42, and padding
// brings the double to 48.
static_assert(offsetof(EventParamValue, value) == 48);
static_assert(sizeof(AudioBuffer) == 32);
static_assert(sizeof(Process) == 64);
// Version takes 12 bytes, and 4 of padding align the first pointer.
static_assert(offsetof(PluginEntry, init) == 16);
static_assert(sizeof(Host) == 88);
static_assert(sizeof(Plugin) == 96);
// 4 + 4 + 8 bytes come before the arrays, then 256 + 1024, which makes 1296.
static_assert(offsetof(ParamInfo, min_value) == 1296);
static_assert(sizeof(Window) == 16);
static_assert(offsetof(AudioPortInfo, port_type) == 272);
static_assert(sizeof(AudioPortInfo) == 288);

}  // namespace native_engine::plugins::clap::abi
