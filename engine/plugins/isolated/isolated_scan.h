#pragma once
// Examining plugin bundles away from the engine: each bundle is loaded in a short-lived scanner
// child, so one that crashes or hangs ends only the child. Results, failures included, are
// remembered in the scan cache until the bundle changes.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/plugins/plugin_info.h"

namespace native_engine::plugins::isolated {

using Examiner = std::function<std::vector<PluginInfo>(const std::filesystem::path&)>;

// How long a scanner child may take before it is killed.
inline constexpr std::chrono::seconds ANSWER_TIME_LIMIT{30};
inline constexpr std::chrono::milliseconds POLL_INTERVAL{25};

// One bundle's plugins: from the cache, from a scanner child, or (HARMALUX_ENGINE_SCAN_IN_PROCESS
// is "1") from the examiner run on the main thread. Never fails: a failure gives an empty list and
// a line on standard error.
std::vector<PluginInfo> scan(std::string_view kind, const std::filesystem::path& bundle, const Examiner& examiner);

// Why a child gave no answer. Only the bundle's own failures (it crashed, hung or answered garbage)
// are remembered; the engine's (the scanner could not be found or started, or was lost) are not.
struct ScanFailure {
  std::string text;
  bool bundles_own = true;
};

// Starts HARMALUX_ENGINE_SCANNER (else this program) with "--scan-bundle", the kind and the bundle,
// and reads its answer. The child and whatever it starts form a process group, ended when the child
// ends or, at the latest, after `limit`.
std::expected<std::vector<PluginInfo>, ScanFailure> scan_in_child(std::string_view kind,
                                                                  const std::filesystem::path& bundle,
                                                                  std::chrono::seconds limit = ANSWER_TIME_LIMIT);

// The time limit that scan gives its children; ANSWER_TIME_LIMIT unless changed (tests shorten it).
void set_answer_time_limit(std::chrono::seconds limit);

// Called first thing by the program's entry: started as a scanner child (exactly "--scan-bundle",
// a kind and a bundle path), it examines the bundle, prints the answer as one JSON line and ends
// the process with status 0; otherwise it returns.
void run_scan_child_if_asked(int argc, const char* const* argv);

// The answer among a child's output: the last line that begins with "[".
std::expected<std::vector<PluginInfo>, std::string> read_answer(std::string_view output);

}  // namespace native_engine::plugins::isolated
