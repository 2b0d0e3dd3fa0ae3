/*
 * Supplies the common ground of the CLAP test plugins: an instance type, a maker of plugin records
 * with harmless defaults, an event reader, and macros that define the factory and the exported
 * entry. The host reaches get_factory through the entry, then create_plugin, which calls the
 * library's own create; that calls make and replaces the functions it wants to test. Callbacks get
 * back from the record to their instance with self. TEST_PLUGIN_FACTORY must stand before
 * TEST_PLUGIN_ENTRY, because get_factory refers to the factory it defines.
 */
#pragma once
// What our test plugins share: a plugin record with empty defaults, the host's thread check, and a
// log of what the plugin saw that tests read through the exported function harmalux_test_log.

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/plugins/clap/clap_abi.h"
#include "tests/engine/plugins/test_plugins/plugin_log.h"

namespace test_plugin {

namespace abi = native_engine::plugins::clap::abi;

using test_plugin_log::log;
using test_plugin_log::on_main_thread;

// One plugin instance: the CLAP record first, so the plugin pointer is the instance.
struct Instance {
  // Must stay the first member, and neither this type nor one derived from it may gain a virtual
  // function: either change would move the record away from the instance's address, on which self
  // depends.
  abi::Plugin clap{};
  const abi::Host* host = nullptr;
  // A copy of its own, so the log lines can name the instance even when the record's descriptor is
  // null.
  std::string id;

  // Asks the host anew on each call. The result is null if the host does not offer the extension,
  // so callers test it first.
  const abi::HostThreadCheck* thread_check() const {
    return static_cast<const abi::HostThreadCheck*>(host->get_extension(host, abi::EXT_THREAD_CHECK));
  }
  // "main=1 audio=0 real-main=1": what the host says of this thread, and what it is.
  std::string threads() const {
    const auto* check = thread_check();
    // Without a thread check both host answers are logged as 0, while real-main still tells the
    // truth from the process and thread ids.
    return "main=" + std::to_string(check && check->is_main_thread(host)) +
           " audio=" + std::to_string(check && check->is_audio_thread(host)) +
           " real-main=" + std::to_string(on_main_thread());
  }
};

// Valid only for records made by make, since it takes the record's address as that of the whole
// instance. A cast down to a derived type also needs the record to come from make of that type.
inline Instance& self(const abi::Plugin* plugin) {
  return *reinterpret_cast<Instance*>(const_cast<abi::Plugin*>(plugin));
}

inline bool say_yes(const abi::Plugin*) { return true; }
inline bool activate_yes(const abi::Plugin*, double, std::uint32_t, std::uint32_t) { return true; }
inline void nothing(const abi::Plugin*) {}
inline const void* no_extension(const abi::Plugin*, const char*) { return nullptr; }
inline void destroy_logged(const abi::Plugin* plugin) {
  Instance* instance = &self(plugin);
  // The line is written before the delete because it reads the id and asks the host, so the host
  // must still be alive here.
  log("destroy " + instance->id + " " + instance->threads());
  delete instance;
}
inline void deactivate_logged(const abi::Plugin* plugin) {
  log("deactivate " + self(plugin).id + " " + self(plugin).threads());
}

// A plugin record whose every function does the least: the caller fills in what it tests.
template <class Derived>
Derived* make(const abi::PluginDescriptor* descriptor, const abi::Host* host) {
  // Ownership goes out with the returned record: nothing here keeps the pointer, and
  // destroy_logged is what frees it.
  auto* instance = new Derived();
  instance->host = host;
  instance->id = descriptor ? descriptor->id : "";
  // Filled by position, in the order of the record's fields. The process function is left null, so
  // a plugin that handles audio has to set it after make.
  instance->clap = {descriptor, nullptr, &say_yes, &destroy_logged, &activate_yes, &deactivate_logged,
                    &say_yes,   &nothing, &nothing, nullptr,        &no_extension, &nothing};
  return instance;
}

// The feature list must end with a null pointer. The callers pass literals and arrays at namespace
// scope, which last as long as the library.
inline abi::PluginDescriptor descriptor(const char* id, const char* name, const char* const* features) {
  return {abi::VERSION, id, name, "Harmalux Tests", "", "", "", "1.0", "", features};
}

// Visits the block's events in order.
template <class OnNote, class OnParam>
void each_event(const abi::Process* process, OnNote on_note, OnParam on_param) {
  const abi::InputEvents* in = process->in_events;
  const std::uint32_t count = in->size(in);
  for (std::uint32_t i = 0; i < count; ++i) {
    const abi::EventHeader* event = in->get(in, i);
    // Type numbers have their meaning only within their space, so the space is checked before the
    // type.
    if (event->space_id != abi::CORE_EVENT_SPACE) continue;
    if (event->type == abi::EVENT_NOTE_ON || event->type == abi::EVENT_NOTE_OFF) {
      // The header is the start of the larger event, so the cast is right only once the type has
      // been matched.
      on_note(*reinterpret_cast<const abi::EventNote*>(event));
    } else if (event->type == abi::EVENT_PARAM_VALUE) {
      on_param(*reinterpret_cast<const abi::EventParamValue*>(event));
    }
  }
}

}  // namespace test_plugin

// A factory over a fixed table of descriptors, with a create function per library.
#define TEST_PLUGIN_FACTORY(DESCRIPTORS, CREATE)                                                        \
  namespace {                                                                                          \
  std::uint32_t plugin_count(const test_plugin::abi::PluginFactory*) {                                 \
    return static_cast<std::uint32_t>(sizeof(DESCRIPTORS) / sizeof(DESCRIPTORS[0]));                   \
  }                                                                                                    \
  const test_plugin::abi::PluginDescriptor* plugin_descriptor(const test_plugin::abi::PluginFactory*, \
                                                              std::uint32_t index) {                   \
    return index < plugin_count(nullptr) ? DESCRIPTORS[index] : nullptr;                               \
  }                                                                                                    \
  const test_plugin::abi::Plugin* create_plugin(const test_plugin::abi::PluginFactory*,                \
                                                const test_plugin::abi::Host* host, const char* id) {  \
    return CREATE(host, id);                                                                           \
  }                                                                                                    \
  const test_plugin::abi::PluginFactory factory{&plugin_count, &plugin_descriptor, &create_plugin};   \
  }                                                                                                    \
  TEST_PLUGIN_LOG_EXPORT

// The entry; INIT runs when the host opens the library.
#define TEST_PLUGIN_ENTRY(INIT)                                                                        \
  namespace {                                                                                          \
  const void* get_factory(const char* id) {                                                            \
    return std::string_view(id) == test_plugin::abi::PLUGIN_FACTORY_ID ? &factory : nullptr;          \
  }                                                                                                    \
  void deinit() {}                                                                                     \
  }                                                                                                    \
  extern "C" __attribute__((visibility("default"))) const test_plugin::abi::PluginEntry clap_entry{   \
      test_plugin::abi::VERSION, INIT, &deinit, &get_factory};
