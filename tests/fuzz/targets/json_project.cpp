// Reads any bytes as a document, then as a project, also straight from the text; what reads must
// write back to text that reads the same again. Any crash, hang or sanitizer report is a fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "engine/project/project_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = harmalux::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Straight from the text, exactly the projects that the document gives must read.
  json::Cursor in(text);
  native_engine::project::ProjectSpec direct;
  const bool read = stream_into(in, direct) && in.at_end();
  const auto value = json::parse(text);
  if (!value) {
    if (read) std::abort();
    if (value.error().offset > size || json::describe(text, value.error()).empty()) std::abort();
    return 0;
  }
  const std::string written = json::write(*value);
  const auto again = json::parse(written);
  if (!again || json::write(*again) != written) std::abort();
  if (!json::parse(json::write(*value, json::KeyOrder::sorted))) std::abort();
  const auto project = json::read_as<native_engine::project::ProjectSpec>(*value);
  if (!project && project.error().offset > size) std::abort();
  if (read != project.has_value() || (read && direct != *project)) std::abort();
  return 0;
}
