#pragma once
// The job the worker reads as the first line of its standard input.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harmalux_ml {

struct Job {
  std::string model;
  std::string input;
  std::string output_dir;
  std::vector<std::string> stems;
  std::string models_dir;
  std::string runtime;
  std::optional<std::uint32_t> threads;
  std::optional<std::string> accelerator;
};

// The job from its JSON text (an object, or an array in key order); the error is the reader's
// message with its line and column.
std::expected<Job, std::string> read_job(std::string_view line);

}  // namespace harmalux_ml
