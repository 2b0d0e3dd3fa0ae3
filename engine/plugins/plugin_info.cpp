/*
 * Turns plugin and parameter records into JSON, and plugin records back from it. read_into matches
 * keys through a table of member pointers, while the write overloads emit them one by one and
 * plugin_list_json strings them into an array. The reader's table and the writer must name the
 * same keys, or a written plugin no longer reads back.
 */
#include "engine/plugins/plugin_info.h"

#include <array>

namespace native_engine::plugins {

using harmalux::json::field;
using harmalux::json::Field;

harmalux::json::Outcome read_into(const harmalux::json::Value& value, PluginInfo& info) {
  // The array form is matched by position, so moving an entry changes which string lands in which
  // member.
  static constexpr std::array<Field<PluginInfo>, 5> FIELDS = {
      field<&PluginInfo::id>("id"),         field<&PluginInfo::name>("name"),
      field<&PluginInfo::vendor>("vendor"), field<&PluginInfo::kind>("kind"),
      field<&PluginInfo::format>("format"),
  };
  return read_record(value, info, "struct PluginInfo", FIELDS);
}

void write(harmalux::json::Writer& out, const PluginInfo& info) {
  out.begin_object();
  out.key("id").string(info.id);
  out.key("name").string(info.name);
  out.key("vendor").string(info.vendor);
  out.key("kind").string(info.kind);
  out.key("format").string(info.format);
  out.end_object();
}

void write(harmalux::json::Writer& out, const ParamInfo& param) {
  out.begin_object();
  out.key("id").unsigned_integer(param.id);
  out.key("name").string(param.name);
  out.key("min").f32(param.min);
  out.key("max").f32(param.max);
  out.key("default").f32(param.default_value);
  out.key("value").f32(param.value);
  out.key("unit").string(param.unit);
  out.end_object();
}

std::string plugin_list_json(const std::vector<PluginInfo>& plugins) {
  harmalux::json::Writer out;
  out.begin_array();
  for (const PluginInfo& info : plugins) write(out, info);
  out.end_array();
  return out.take();
}

}  // namespace native_engine::plugins
