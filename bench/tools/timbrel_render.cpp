// Renders a MIDI file through a SoundFont: timbrel_render SOUNDFONT SONG.mid OUT.wav
// Writes 24-bit stereo WAV at 48 kHz and renders until the last note has died away.
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "base/thread.h"
#include "bench/tools/midi_file.h"
#include "engine/input/wav_writer.h"
#include "engine/sf/sf3.h"
#include "engine/synth/timbrel/synthesizer.h"

namespace {

constexpr int sample_rate = 48000;
constexpr std::size_t chunk = 64;
// A note that never dies away (a loop held by a stuck pedal) stops the render after this long.
constexpr double longest_tail_seconds = 30.0;

std::vector<std::uint8_t> read_file(const char* path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  if (error) return {};
  std::vector<std::uint8_t> bytes(size);
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: timbrel_render SOUNDFONT SONG.mid OUT.wav\n");
    return 2;
  }
  auto bank_bytes = read_file(argv[1]);
  auto converted = native_engine::sf3::convert_or_none(bank_bytes);
  if (!converted) {
    std::fprintf(stderr, "%s\n", converted.error().c_str());
    return 1;
  }
  if (converted->has_value()) bank_bytes = std::move(**converted);
  // The bank keeps the file's bytes as its samples, as the engine's installer does.
  auto bank = timbrel::SoundFont::create(std::make_shared<const std::vector<std::uint8_t>>(std::move(bank_bytes)));
  if (!bank) {
    std::fprintf(stderr, "The SoundFont does not load: %s\n", bank.error().message.c_str());
    return 1;
  }
  auto events = bench::read_midi_file(read_file(argv[2]));
  if (!events) {
    std::fprintf(stderr, "%s\n", events.error().c_str());
    return 1;
  }
  auto shared = std::make_shared<const timbrel::SoundFont>(std::move(*bank));
  auto synth = timbrel::Synthesizer::create(shared, {sample_rate, 64, 128, true});
  if (!synth) {
    std::fprintf(stderr, "The SoundFont does not play: %s\n", synth.error().message().c_str());
    return 1;
  }
  auto& s = **synth;
  s.set_master_volume(1.0f);
  // As on the engine's audio thread: decaying tails must not fall into slow subnormal arithmetic.
  harmalux::enable_flush_denormals();

  std::FILE* out = std::fopen(argv[3], "wb");
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  // Room for the header, written once the length is known.
  std::fwrite(std::array<std::uint8_t, native_engine::input::wav_24_header_bytes>{}.data(), 1,
              native_engine::input::wav_24_header_bytes, out);
  std::vector<float> left(chunk), right(chunk);
  std::vector<std::uint8_t> pcm(chunk * 6);
  std::size_t frames = 0, next = 0;
  auto write = [&](std::size_t n) {
    s.render(std::span(left).first(n), std::span(right).first(n));
    for (std::size_t i = 0; i < n; ++i)
      for (int c = 0; c < 2; ++c) {
        float v = std::fmax(-1.0f, std::fmin(1.0f, c == 0 ? left[i] : right[i]));
        auto q = static_cast<std::int32_t>(std::lrint(v * 8388607.0f));
        for (int k = 0; k < 3; ++k) pcm[i * 6 + static_cast<std::size_t>(c) * 3 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(q >> (8 * k));
      }
    std::fwrite(pcm.data(), 1, n * 6, out);
    frames += n;
  };
  const auto& list = *events;
  while (next < list.size()) {
    auto due = static_cast<std::size_t>(std::llround(list[next].seconds * sample_rate));
    while (next < list.size() && static_cast<std::size_t>(std::llround(list[next].seconds * sample_rate)) <= frames) {
      const auto& e = list[next++];
      s.process_midi_message(e.channel, e.command, e.data1, e.data2);
    }
    if (next < list.size()) due = static_cast<std::size_t>(std::llround(list[next].seconds * sample_rate));
    if (due > frames) write(std::min(chunk, due - frames));
  }
  auto limit = frames + static_cast<std::size_t>(longest_tail_seconds * sample_rate);
  while (!s.voices().get_active_voices().empty() && frames < limit) write(chunk);
  const auto header = native_engine::input::wav_24_header(frames, sample_rate);
  if (!header) {
    std::fprintf(stderr, "%s\n", header.error().c_str());
    std::fclose(out);
    return 1;
  }
  std::fseek(out, 0, SEEK_SET);
  std::fwrite(header->data(), 1, header->size(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
