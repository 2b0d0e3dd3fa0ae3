// Reading a large project: 100 000 notes over 8 lanes, as text, then as a ProjectSpec.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json_reader.h"
#include "bench/large_project.h"
#include "engine/project/project_spec.h"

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

void parse_project(benchmark::State& state) {
  const std::string text = large_project();
  for (auto _ : state) {
    auto value = harmalux::json::parse(text);
    auto project = harmalux::json::read_as<native_engine::project::ProjectSpec>(*value);
    if (!project) state.SkipWithError("the project did not read");
    benchmark::DoNotOptimize(project);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parse_project)->Unit(benchmark::kMillisecond);

}  // namespace
