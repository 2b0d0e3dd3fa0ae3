#pragma once
// Fixtures for the worker's tests: outside programs to make and check files, raw sample files, the
// generated models.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/test_paths.h"

extern char** environ;

namespace harmalux_ml::testing {

inline std::filesystem::path models_dir(const std::string& kind) {
  return harmalux::testing::binary_dir() / "tests" / "worker" / "models" / kind;
}

inline std::filesystem::path fake_library(const std::string& name) {
  return harmalux::testing::binary_dir() / "tests" / "worker" / "libs" / ("lib" + name + ".so");
}

// Runs a program with its arguments (no shell) and returns its exit status; output is discarded.
inline int run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Interleaved 32-bit float samples, as ffmpeg's f32le input reads them.
inline void write_raw(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels) {
  std::ofstream out(path, std::ios::binary);
  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  for (std::size_t i = 0; i < frames; ++i) {
    for (const auto& channel : channels) out.write(reinterpret_cast<const char*>(&channel[i]), sizeof(float));
  }
}

// A sum of sines at `rate`, different per channel, evaluated at frame i.
inline float tone(int channel, double seconds) {
  const double base = channel == 0 ? 440.0 : 523.25;
  return static_cast<float>(0.3 * std::sin(2 * M_PI * base * seconds) + 0.2 * std::sin(2 * M_PI * 1237.0 * seconds + channel) +
                            0.1 * std::sin(2 * M_PI * 3011.0 * seconds + 2 * channel));
}

inline std::vector<std::vector<float>> tones(int channels, std::size_t frames, double rate) {
  std::vector<std::vector<float>> out(static_cast<std::size_t>(channels), std::vector<float>(frames));
  for (int c = 0; c < channels; ++c) {
    for (std::size_t i = 0; i < frames; ++i) out[c][i] = tone(c, static_cast<double>(i) / rate);
  }
  return out;
}

// Makes an audio file from channels of float samples with ffmpeg and the given output options.
inline bool make_audio(const std::filesystem::path& target, const std::vector<std::vector<float>>& channels,
                       unsigned rate, const std::vector<std::string>& options) {
  const auto raw = target.string() + ".raw";
  write_raw(raw, channels);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "f32le", "-ar",
                                   std::to_string(rate), "-ac", std::to_string(channels.size()), "-i", raw};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(target.string());
  const bool made = run_tool(args) == 0;
  std::filesystem::remove(raw);
  return made;
}

// Decodes a FLAC file with the flac program into interleaved 24-bit integers.
inline std::vector<std::int32_t> decode_with_flac(const std::filesystem::path& file) {
  const auto raw = file.string() + ".raw";
  if (run_tool({"flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed", "-o", raw,
                file.string()}) != 0) {
    return {};
  }
  const std::string bytes = read_text(raw);
  std::vector<std::int32_t> samples;
  for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + k])); };
    const std::uint32_t value = b(0) | (b(1) << 8) | (b(2) << 16);
    samples.push_back(static_cast<std::int32_t>(value << 8) >> 8);
  }
  return samples;
}

}  // namespace harmalux_ml::testing
