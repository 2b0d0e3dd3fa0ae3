// Time to parse Debian's General MIDI bank and to convert its MuseScore SF3 bank.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/sf/sf3.h"
#include "engine/synth/timbrel/soundfont.h"

namespace {

// The buffer is sized from the file's length and filled by one read. A missing file ends in the
// exception that file_size throws.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void parse_timgm6mb(benchmark::State& state) {
  // Read once before the loop, so disk time stays out of the measurement.
  auto bytes = read_file("/usr/share/sounds/sf2/TimGM6mb.sf2");
  for (auto _ : state) {
    auto bank = timbrel::SoundFont::create(bytes);
    if (!bank) state.SkipWithError(bank.error().message.c_str());
    benchmark::DoNotOptimize(bank);
  }
  // Passes times the size of the file as read, so the rate is source bytes per second. The SF3
  // benchmark below likewise counts its compressed input, not the converted result.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(parse_timgm6mb)->Unit(benchmark::kMillisecond);

void convert_musescore_lite(benchmark::State& state) {
  auto bytes = read_file("/usr/share/sounds/sf3/MuseScore_General_Lite.sf3");
  for (auto _ : state) {
    auto converted = native_engine::sf3::convert_or_none(bytes);
    if (!converted) state.SkipWithError(converted.error().c_str());
    benchmark::DoNotOptimize(converted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// The pass count is fixed at two here; the parse benchmark leaves it to the library.
BENCHMARK(convert_musescore_lite)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
