#pragma once
// The separation models the worker can run, their files and stems, and the separation itself.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "worker/audio.h"
#include "worker/network.h"

namespace harmalux_ml::models {

// Called with the share of the work done (0 to 1) before each unit of work and once with 1.0 at the
// end; false stops the separation.
using Progress = std::function<bool(float)>;

// One stereo pair per stem of the model, in the model's stem order; none when stopped.
using Separation = std::expected<std::optional<std::vector<audio::Stereo>>, std::string>;

class Model {
 public:
  enum Value : std::uint8_t { mel_roformer, htdemucs, htdemucs_6s };

  constexpr Model(Value value) : value_(value) {}
  static std::optional<Model> parse(std::string_view name);

  Value value() const { return value_; }
  std::string_view name() const;
  std::string_view file_name() const;
  std::span<const std::string_view> stems() const;

  Separation separate(Network& network, std::span<const float> left, std::span<const float> right,
                      Progress& progress) const;

 private:
  Value value_;
};

// The mel_roformer separation: vocals and instrumental.
Separation roformer(Network& network, std::span<const float> left, std::span<const float> right, Progress& progress);

// The demucs separation with `stems` stems.
Separation demucs(Network& network, std::span<const float> left, std::span<const float> right, std::size_t stems,
                  Progress& progress);

}  // namespace harmalux_ml::models
