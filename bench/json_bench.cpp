// Reading a large project: 100 000 notes over 8 lanes, as text, then as a ProjectSpec.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "engine/audio/project_spec.h"

namespace {

std::string large_project() {
  constexpr int LANES = 8;
  constexpr int NOTES = 100000;
  std::string text = R"({"lanes":[)";
  for (int lane = 0; lane < LANES; ++lane) {
    if (lane > 0) text += ',';
    text += fmt::format(R"({{"id":"lane-{}","gain":0.8,"pan":0,"mute":false,"solo":false,)", lane);
    text += R"("instrument":{"kind":"synth","preset":"keys"},"notes":[)";
    for (int i = 0; i < NOTES / LANES; ++i) {
      if (i > 0) text += ',';
      const double on = i * 0.125;
      text += fmt::format(R"({{"on":{},"off":{},"pitch":{},"velocity":{}}})", on, on + 0.1, 36 + i % 60, 64 + i % 60);
    }
    text += "]}";
  }
  text += "]}";
  return text;
}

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
