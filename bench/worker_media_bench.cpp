// The worker's media steps, as seconds of audio handled per second of CPU ("x_realtime").

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "worker/audio.h"
#include "worker/stft.h"

namespace {

// Length of the generated signals. The speed given by realtime() is right only while the inputs
// are made with this same length.
constexpr double bench_seconds = 30.0;

// The two sines add up to at most 0.5 in size, so the later conversion to 16 bits stays within
// about 16383 and cannot overflow.
std::vector<float> test_signal(std::size_t frames, double rate, double frequency) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    out[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * frequency * t) + 0.1 * std::sin(2 * M_PI * 3.7 * frequency * t));
  }
  return out;
}

// Writes the lowest byte first, as WAV requires, whatever the machine's own byte order: 44100
// (0xAC44) in four bytes becomes 44 AC 00 00.
void put(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 16-bit stereo WAV file of the test signal.
std::string make_wav(unsigned rate) {
  // The process id and the rate in the name keep parallel runs and the two rates from sharing a
  // file.
  const auto path = std::filesystem::temp_directory_path() / ("harmalux-bench-" + std::to_string(::getpid()) + "-" +
                                                              std::to_string(rate) + ".wav");
  const auto frames = static_cast<std::size_t>(bench_seconds * rate);
  const auto left = test_signal(frames, rate, 440);
  const auto right = test_signal(frames, rate, 660);
  std::ofstream out(path, std::ios::binary);
  // Four bytes a frame, two channels of two bytes each: 30 s at 48000 Hz is 1,440,000 frames and
  // 5,760,000 bytes.
  const auto data_bytes = static_cast<std::uint32_t>(frames * 4);
  out << "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36.
  put(out, 36 + data_bytes, 4);
  out << "WAVEfmt ";
  // The format block is 16 bytes: PCM, two channels, the rate, bytes per second, bytes per frame
  // and bits per sample, in that fixed order.
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 2, 2);
  put(out, rate, 4);
  put(out, rate * 4, 4);
  put(out, 4, 2);
  put(out, 16, 2);
  out << "data";
  put(out, data_bytes, 4);
  for (std::size_t i = 0; i < frames; ++i) {
    put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(left[i] * 32767)), 2);
    put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(right[i] * 32767)), 2);
  }
  return path.string();
}

// A rate counter is divided by the measured time, so ten iterations of 30 s that take 3 s in total
// report 100. Call it after the loop, when the iteration count is final.
void realtime(benchmark::State& state, double audio_seconds) {
  state.counters["x_realtime"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void DecodeAndResample(benchmark::State& state) {
  // The file is made before the loop, so only reading it is timed.
  const std::string path = make_wav(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    auto decoded = harmalux_ml::audio::read(path);
    if (!decoded) state.SkipWithError(decoded.error().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  realtime(state, bench_seconds);
  std::filesystem::remove(path);
}
BENCHMARK(DecodeAndResample)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

void WriteFlac(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(bench_seconds * 44100);
  const auto left = test_signal(frames, 44100, 440);
  const auto right = test_signal(frames, 44100, 660);
  const auto path = std::filesystem::temp_directory_path() / ("harmalux-bench-" + std::to_string(::getpid()) + ".flac");
  for (auto _ : state) {
    // Each iteration writes over the same path, so disk use stays at one file; the file writing is
    // part of the measured time.
    auto written = harmalux_ml::audio::write_flac(path.string(), left, right);
    if (!written) state.SkipWithError(written.error().c_str());
  }
  realtime(state, bench_seconds);
  std::filesystem::remove(path);
}
BENCHMARK(WriteFlac)->Unit(benchmark::kMillisecond);

// One channel forward and back, in the two configurations the models use.
void StftRoundTrip(benchmark::State& state) {
  const auto n_fft = static_cast<std::uint32_t>(state.range(0));
  const auto hop = static_cast<std::uint32_t>(state.range(1));
  // Built once outside the loop, so its set-up is not timed. The third argument is true only for
  // the 4096 configuration.
  const harmalux_ml::stft::Stft stft(n_fft, hop, n_fft == 4096);
  const auto signal = test_signal(static_cast<std::size_t>(bench_seconds * 44100), 44100, 440);
  for (auto _ : state) {
    // The length is handed over because the number of frames does not fix it: 1,323,000 samples
    // are not a whole multiple of the 1024 hop.
    auto back = stft.inverse(stft.forward(signal), signal.size());
    benchmark::DoNotOptimize(back);
  }
  realtime(state, bench_seconds);
}
BENCHMARK(StftRoundTrip)->Args({2048, 441})->Args({4096, 1024})->Unit(benchmark::kMillisecond);

}  // namespace
