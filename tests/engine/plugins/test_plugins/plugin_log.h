#pragma once
// The log every test plugin keeps of what it saw, and the exported function that tests read it
// through: harmalux_test_log(out, capacity) copies at most capacity bytes and answers the length.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

namespace test_plugin_log {

// Not inline: each plugin library keeps its own log (an inline variable would be one process-wide
// unique symbol shared by every library that defines it).
static std::mutex log_mutex;
static std::string log_text;

inline void log(const std::string& line) {
  const std::scoped_lock lock(log_mutex);
  log_text += line;
  log_text += '\n';
}

inline bool on_main_thread() { return ::gettid() == ::getpid(); }

}  // namespace test_plugin_log

#define TEST_PLUGIN_LOG_EXPORT                                                                             \
  extern "C" __attribute__((visibility("default"))) std::size_t harmalux_test_log(char* out,              \
                                                                                   std::size_t capacity) { \
    const std::scoped_lock lock(test_plugin_log::log_mutex);                                               \
    const std::size_t n = std::min(capacity, test_plugin_log::log_text.size());                            \
    std::memcpy(out, test_plugin_log::log_text.data(), n);                                                 \
    return test_plugin_log::log_text.size();                                                               \
  }
