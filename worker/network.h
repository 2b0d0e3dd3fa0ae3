#pragma once
// The one interface through which the separations run a neural network.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace harmalux_ml::models {

// A named float tensor, row-major.
struct Tensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

class Network {
 public:
  virtual ~Network() = default;
  // The model's outputs in its declared order, each flat and row-major, valid until the next run;
  // never called concurrently.
  virtual std::expected<std::vector<std::span<const float>>, std::string> run(std::span<const Tensor> inputs) = 0;
};

}  // namespace harmalux_ml::models
