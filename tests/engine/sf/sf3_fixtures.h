#pragma once
// Fixtures for SoundFont tests: files read whole, and Ogg Vorbis streams made by ffmpeg.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/engine/synth/timbrel/sf2_builder.h"
#include "tests/support/test_paths.h"

namespace native_engine::sf3 {

using timbrel::testing::Bytes;

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// An Ogg Vorbis stream of exactly `points` frames made by ffmpeg; `channels` is a lavfi layout.
inline Bytes ogg_stream(const std::string& name, const std::string& source, int points) {
  auto path = harmalux::testing::scratch_dir("sf3-" + name) / "stream.ogg";
  auto command = "ffmpeg -v error -y -f lavfi -i '" + source + "' -af atrim=end_sample=" + std::to_string(points) +
                 " -c:a libvorbis '" + path.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(path);
}

inline const Bytes& mono_1000() {
  static const Bytes stream = ogg_stream("mono", "sine=frequency=440:sample_rate=44100", 1000);
  return stream;
}

}  // namespace native_engine::sf3
