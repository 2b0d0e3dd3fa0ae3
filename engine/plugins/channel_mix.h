#pragma once
// How a lane's two channels meet a plugin bus of any width: a stereo or wider bus takes left and
// right on its first two channels (the others silent), a mono bus their mean; a mono bus is heard
// on both sides. Real-time safe: nothing is allocated.

#include <cstddef>
#include <span>

namespace native_engine::plugins {

// With `signal` the lane's samples, else silence on every channel.
void fill_bus(std::span<float* const> channels, std::span<const float> left, std::span<const float> right,
              std::size_t frames, bool signal);

// A bus without channels is heard as silence.
void read_bus(std::span<float* const> channels, std::span<float> left, std::span<float> right, std::size_t frames);

}  // namespace native_engine::plugins
