#pragma once
// What the engine knows of an installed plugin and of a loaded plugin's parameter, with their JSON.

#include <cstdint>
#include <string>

#include "base/json_record.h"
#include "base/json_writer.h"

namespace native_engine::plugins {

struct PluginInfo {
  std::string id;      // "au:…", "clap:…" or "vst3:…"; the key it loads by
  std::string name;
  std::string vendor;
  std::string kind;    // "instrument" or "effect"
  std::string format;  // "au", "clap" or "vst3"

  bool operator==(const PluginInfo&) const = default;
};

// Plain values on the parameter's own scale.
struct ParamInfo {
  std::uint32_t id = 0;
  std::string name;
  float min = 0;
  float max = 0;
  float default_value = 0;
  float value = 0;
  std::string unit;

  bool operator==(const ParamInfo&) const = default;
};

// An object with all five keys (or an array of the five strings in order); texts name
// "struct PluginInfo".
harmalux::json::Outcome read_into(const harmalux::json::Value& value, PluginInfo& info);

// Compact objects, keys in the order of the fields; non-finite numbers as null.
void write(harmalux::json::Writer& out, const PluginInfo& info);
void write(harmalux::json::Writer& out, const ParamInfo& param);

// A compact JSON array of plugins, as the scanner child answers.
std::string plugin_list_json(const std::vector<PluginInfo>& plugins);

}  // namespace native_engine::plugins
