// Runs a SoundFont fuzz target over a generated corpus: a few seed banks made here and a
// deterministic set of mutations of each. `--seeds DIR` writes the seed banks instead, for AFL++.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/engine/synth/timbrel/sf2_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using timbrel::testing::Bytes;

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(std::filesystem::file_size(path));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void run(const Bytes& bytes) { LLVMFuzzerTestOneInput(bytes.data(), bytes.size()); }

std::vector<Bytes> seeds() {
  using namespace timbrel::testing;
  std::vector<Bytes> out;
  auto plain = minimal_bank();
  out.push_back(plain.bytes());

  auto rich = minimal_bank();
  rich.instruments[0].zones = {{{{43, 0x7F00}, {8, 9000}}, {{0x0081, 6, 100, 0, 0}}},
                               {{{43, 0x3C00}, {53, 0}}, {{0x0502, 48, 480, 0, 0}}},
                               {{{0, 3}, {3, -2}, {53, 0}}, {}}};
  rich.presets.push_back({"Drums", 0, 128, {{{{44, 0x7F40}}, {{0x0003, 17, 20, 0, 2}}}, {{{41, 0}}, {}}}});
  out.push_back(rich.bytes());

  // An SF3 bank around an Ogg Vorbis stream, when ffmpeg can make one.
  auto ogg = std::filesystem::temp_directory_path() / ("fuzz-sf2-" + std::to_string(::getpid()) + ".ogg");
  auto command = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050 -af atrim=end_sample=3000 "
                 "-c:a libvorbis '" + ogg.string() + "'";
  if (std::system(command.c_str()) == 0) {
    auto stream = read_file(ogg);
    std::filesystem::remove(ogg);
    auto sf3 = minimal_bank();
    sf3.sample_bytes.insert(sf3.sample_bytes.end(), stream.begin(), stream.end());
    sf3.samples.push_back({.name = "ogg", .start = 200, .end = static_cast<std::uint32_t>(sf3.sample_bytes.size()),
                           .loop_start = 10, .loop_end = 2000, .type = 0x11});
    sf3.instruments[0].zones.push_back({{{53, 1}}, {}});
    out.push_back(sf3.layout().bytes(true));
  } else {
    std::fprintf(stderr, "ffmpeg is missing: the SF3 seed is left out\n");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--seeds") {
    int n = 0;
    for (const auto& seed : seeds()) {
      std::ofstream out(std::filesystem::path(argv[2]) / ("seed-" + std::to_string(n++)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    return 0;
  }
  std::mt19937 random(20240601);
  std::size_t inputs = 0;
  for (const auto& seed : seeds()) {
    run(seed);
    // Every truncation, so each read meets the end of the bytes.
    for (std::size_t n = 0; n < seed.size(); n += seed.size() > 4096 ? 7 : 1) run(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)));
    // Every byte of the structure (the first 2 KiB) set to values that break sizes and indexes.
    for (std::size_t at = 0; at < std::min<std::size_t>(seed.size(), 2048); ++at)
      for (std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
        auto mutated = seed;
        mutated[at] = value;
        run(mutated);
        ++inputs;
      }
    // Random flips of several bytes at once.
    for (int round = 0; round < 3000; ++round) {
      auto mutated = seed;
      auto flips = 1 + random() % 8;
      for (std::uint32_t k = 0; k < flips; ++k) mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
      run(mutated);
      ++inputs;
    }
  }
  std::printf("%zu inputs ran clean\n", inputs);
  return 0;
}
