// Reading a large project: 100 000 notes over 8 lanes, as a document, then as a ProjectSpec, and as
// the "setProject" message a page sends.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json_reader.h"
#include "bench/large_project.h"
#include "engine/project/project_spec.h"
#include "engine/protocol/client_reader.h"

namespace {

using harmalux::bench::large_project;

void parse_document(benchmark::State& state) {
  const std::string text = large_project();
  for (auto _ : state) {
    auto value = harmalux::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parse_document)->Unit(benchmark::kMillisecond);

// Parse and read: straight from the text, as every project is read.
void parse_project(benchmark::State& state) {
  const std::string text = large_project();
  for (auto _ : state) {
    auto project = harmalux::json::read_text_as<native_engine::project::ProjectSpec>(text);
    if (!project) state.SkipWithError("the project did not read");
    benchmark::DoNotOptimize(project);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parse_project)->Unit(benchmark::kMillisecond);

// The same through the document, the way any text that does not read straight goes.
void parse_project_through_document(benchmark::State& state) {
  const std::string text = large_project();
  for (auto _ : state) {
    auto value = harmalux::json::parse(text);
    auto project = harmalux::json::read_as<native_engine::project::ProjectSpec>(*value);
    if (!project) state.SkipWithError("the project did not read");
    benchmark::DoNotOptimize(project);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parse_project_through_document)->Unit(benchmark::kMillisecond);

// The frame a page sends, as the server reads it.
void read_set_project(benchmark::State& state) {
  const std::string text = R"({"type":"setProject","project":)" + large_project() + "}";
  for (auto _ : state) {
    auto message = native_engine::protocol::read_client_message(text);
    if (!message) state.SkipWithError("the message did not read");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(read_set_project)->Unit(benchmark::kMillisecond);

}  // namespace
