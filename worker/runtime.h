#pragma once
// ONNX Runtime, loaded at run time from the library file a job names.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "worker/network.h"

struct OrtApi;
struct OrtSession;
struct OrtValue;

namespace harmalux_ml::runtime {

// Loads the library once per process; a relative path is looked for beside the program first.
std::expected<void, std::string> init(const std::string& path);

struct Library {
  const OrtApi* api = nullptr;
  std::string version;
};

// Opens and checks the library without making it the process's runtime; errors are init's texts.
std::expected<Library, std::string> load_library(const std::string& path);

// Accepts ONNX Runtime 1.17 and later, judged by the library's version text.
std::expected<void, std::string> check_version(const std::string& path, const std::string& version);

// Sets the graph optimisation level: 3, or the highest lower level a runtime that refuses 3 accepts.
// Returns the level set, or the runtime's message when it takes none.
std::expected<int, std::string> set_optimization_level(const std::function<std::expected<void, std::string>(int)>& set);

class OnnxNetwork final : public models::Network {
 public:
  // init must have succeeded.
  static std::expected<OnnxNetwork, std::string> open(const std::string& model_path, std::uint32_t threads,
                                                      bool use_core_ml);
  OnnxNetwork(OnnxNetwork&& other) noexcept;
  OnnxNetwork& operator=(OnnxNetwork&& other) noexcept;
  ~OnnxNetwork() override;

  std::expected<std::vector<std::span<const float>>, std::string> run(std::span<const models::Tensor> inputs) override;

 private:
  void release_outputs();
  OnnxNetwork(OrtSession* session, std::vector<std::string> output_names)
      : session_(session), output_names_(std::move(output_names)) {}
  OrtSession* session_ = nullptr;
  std::vector<std::string> output_names_;
  // The last run's outputs, which its result points into.
  std::vector<OrtValue*> outputs_;
};

}  // namespace harmalux_ml::runtime
