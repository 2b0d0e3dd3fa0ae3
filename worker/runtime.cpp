// ONNX Runtime through its C function table. The library is opened by path at run time, checked
// for its version, and kept for the rest of the process.

#include "worker/runtime.h"

#include <dlfcn.h>

#include <charconv>
#include <climits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include "base/log.h"
#include "base/paths.h"

namespace harmalux_ml::runtime {
namespace {

// A release offers interface versions up to its own minor number, so 17 goes with the 1.17 that
// check_version asks for; change the two together.
constexpr std::uint32_t interface_version = 17;
constexpr int wanted_optimization_level = 3;

// The process-wide state. The lock covers init's setting of api and version and the making of env
// in OnnxNetwork::open; one env then serves all sessions.
struct Runtime {
  std::mutex lock;
  const OrtApi* api = nullptr;
  std::string version;
  OrtEnv* env = nullptr;
};

Runtime& runtime() {
  static Runtime* shared = new Runtime;  // lives until the process ends, like the library
  return *shared;
}

// Dereferences the table without a check or the lock, so init must have succeeded before anything
// here that calls the runtime, the deleters included.
const OrtApi& api() { return *runtime().api; }

// The runtime's message, with the status released.
std::string take_message(OrtStatus* status) {
  // Copied first, because the characters belong to the status and go with its release.
  std::string text = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  return text;
}

// In the C interface a null status means success. A failing one is released here, so callers pass
// the status straight in and must not use it afterwards.
std::expected<void, std::string> checked(OrtStatus* status) {
  if (status) return std::unexpected(take_message(status));
  return {};
}

// An absolute path is used as it is. A relative one is looked for beside the program first:
// `lib/x.so` for a program in `/opt/w` becomes `/opt/w/lib/x.so` if that exists. Otherwise it is
// left relative to the working directory.
std::string resolve_library(const std::string& path) {
  const std::filesystem::path given(path);
  if (given.is_absolute()) return path;
  std::error_code error;
  const auto beside = harmalux::paths::own_program().parent_path() / given;
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  if (std::filesystem::exists(beside, error)) return beside.string();
  // A bare name would send the loader through the system's library folders; it means this folder.
  if (path.find('/') == std::string::npos) return "./" + path;
  return path;
}

// This deleter and the next three fetch the table when they run, so the unique_ptrs carry no state
// and early returns release what has been made so far.
struct OptionsDeleter {
  void operator()(OrtSessionOptions* options) const { api().ReleaseSessionOptions(options); }
};
struct MemoryInfoDeleter {
  void operator()(OrtMemoryInfo* info) const { api().ReleaseMemoryInfo(info); }
};
struct ValueDeleter {
  void operator()(OrtValue* value) const { api().ReleaseValue(value); }
};
struct TypeInfoDeleter {
  void operator()(OrtTensorTypeAndShapeInfo* info) const { api().ReleaseTensorTypeAndShapeInfo(info); }
};
using Value = std::unique_ptr<OrtValue, ValueDeleter>;

// Asks the session for its output names, in the model's order, which run later passes back to get
// the outputs in that same order.
std::expected<std::vector<std::string>, std::string> output_names(OrtSession* session) {
  OrtAllocator* allocator = nullptr;
  if (auto got = checked(api().GetAllocatorWithDefaultOptions(&allocator)); !got) return std::unexpected(got.error());
  std::size_t count = 0;
  if (auto got = checked(api().SessionGetOutputCount(session, &count)); !got) return std::unexpected(got.error());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto got = checked(api().SessionGetOutputName(session, i, allocator, &name)); !got) {
      return std::unexpected(got.error());
    }
    // The runtime allocated the name, so it is copied and then given back to the same allocator.
    names.emplace_back(name);
    allocator->Free(allocator, name);
  }
  return names;
}

// Returns a view into the tensor's own memory, not a copy, so it lasts only as long as the value
// does.
std::expected<std::span<const float>, std::string> read_floats(OrtValue* value) {
  int is_tensor = 0;
  if (auto got = checked(api().IsTensor(value, &is_tensor)); !got) return std::unexpected(got.error());
  if (!is_tensor) return std::unexpected("the output is not a tensor");
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto got = checked(api().GetTensorTypeAndShape(value, &raw_info)); !got) return std::unexpected(got.error());
  const std::unique_ptr<OrtTensorTypeAndShapeInfo, TypeInfoDeleter> info(raw_info);
  ONNXTensorElementDataType type{};
  std::size_t count = 0;
  if (auto got = checked(api().GetTensorElementType(info.get(), &type)); !got) return std::unexpected(got.error());
  // The data comes as an untyped pointer, so the element type must be settled before it is read as
  // floats.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(fmt::format("the output holds elements of type {}, not 32-bit floats", static_cast<int>(type)));
  }
  if (auto got = checked(api().GetTensorShapeElementCount(info.get(), &count)); !got) {
    return std::unexpected(got.error());
  }
  void* data = nullptr;
  // An empty tensor skips the data call and gives an empty span.
  if (count > 0) {
    if (auto got = checked(api().GetTensorMutableData(value, &data)); !got) {
      return std::unexpected(got.error());
    }
  }
  return std::span<const float>(static_cast<const float*>(data), count);
}

}  // namespace

// Compares the second part of the version as a number: `1.17.1` gives 17 and passes, while `1.9.0`
// gives 9 and is refused, though as text 9 would sort after 17. A version without a dot, including
// the empty one load_library passes for a null text, is refused.
std::expected<void, std::string> check_version(const std::string& path, const std::string& version) {
  const auto first_dot = version.find('.');
  bool accepted = false;
  if (first_dot != std::string::npos) {
    const auto rest = std::string_view(version).substr(first_dot + 1);
    const auto minor_text = rest.substr(0, rest.find('.'));
    unsigned long long minor = 0;
    const auto [end, error] = std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), minor);
    // The whole part must be digits: `17rc` stops the parse early, and a number too large for the
    // type sets error.
    accepted = error == std::errc() && end == minor_text.data() + minor_text.size() && !minor_text.empty() &&
               minor >= 17;
  }
  if (accepted) return {};
  return std::unexpected(fmt::format(
      "ONNX Runtime does not load: `{}` is version {}, and version 1.17 or later is needed", path, version));
}

std::expected<Library, std::string> load_library(const std::string& path) {
  const std::string file = resolve_library(path);
  void* library = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!library) {
    // Read at once, since a later call to the loader can replace the message.
    const char* reason = ::dlerror();
    return std::unexpected(fmt::format("ONNX Runtime does not load: failed to load from `{}`: {}", file,
                                       reason ? reason : "unknown error"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto* entry = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"));
  const OrtApiBase* base = entry ? entry() : nullptr;
  if (!base) {
    return std::unexpected(fmt::format("ONNX Runtime does not load: {} does not export `OrtGetApiBase`", file));
  }
  const char* version_text = base->GetVersionString();
  Library loaded{.api = nullptr, .version = version_text ? version_text : ""};
  // Checked before the table is requested, so an older library is refused with a message that
  // names its version and the one needed.
  if (auto accepted = check_version(file, loaded.version); !accepted) return std::unexpected(accepted.error());
  loaded.api = base->GetApi(interface_version);
  if (!loaded.api) {
    return std::unexpected(fmt::format(
        "ONNX Runtime does not load: `{}` (version {}) does not give interface version {}", file, loaded.version,
        interface_version));
  }
  return loaded;
}

// The first success settles the library for the process: later calls return at once, whatever
// their path. The lock is held throughout loading, so concurrent callers cannot both load. A
// failure leaves api null, and a later call may try again.
std::expected<void, std::string> init(const std::string& path) {
  Runtime& state = runtime();
  std::scoped_lock lock(state.lock);
  if (state.api) return {};
  auto loaded = load_library(path);
  if (!loaded) return std::unexpected(loaded.error());
  state.api = loaded->api;
  state.version = loaded->version;
  return {};
}

// Tries level 3, then 2, 1 and 0, and returns the first one accepted. If 3 is refused and 2
// accepted, the result is 2, which open logs. When all are refused the error is the one for level
// 3.
std::expected<int, std::string> set_optimization_level(
    const std::function<std::expected<void, std::string>(int)>& set) {
  auto tried = set(wanted_optimization_level);
  if (tried) return wanted_optimization_level;
  const std::string refusal = tried.error();
  for (int level = wanted_optimization_level - 1; level >= 0; --level) {
    if (set(level)) return level;
  }
  return std::unexpected(refusal);
}

std::expected<OnnxNetwork, std::string> OnnxNetwork::open(const std::string& model_path, std::uint32_t threads,
                                                          bool use_core_ml) {
  Runtime& state = runtime();
  auto failed = [&](const std::string& message) {
    return std::unexpected(fmt::format("the model does not load ({}): {}", model_path, message));
  };
  {
    // Held only while the shared env is made, so loading one model does not block another.
    std::scoped_lock lock(state.lock);
    if (!state.env) {
      if (auto made = checked(api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "default", &state.env)); !made) {
        return failed(made.error());
      }
    }
  }
  OrtSessionOptions* raw_options = nullptr;
  if (auto made = checked(api().CreateSessionOptions(&raw_options)); !made) return failed(made.error());
  const std::unique_ptr<OrtSessionOptions, OptionsDeleter> options(raw_options);

  auto level = set_optimization_level([&](int value) {
    return checked(api().SetSessionGraphOptimizationLevel(options.get(), static_cast<GraphOptimizationLevel>(value)));
  });
  if (!level) return failed(level.error());
  if (*level != wanted_optimization_level) {
    harmalux::log::failure("harmalux-ml", "ONNX Runtime {} refuses graph optimisation level {}; using level {}",
                           state.version, wanted_optimization_level, *level);
  }
  // Zero would let the runtime choose its own thread count, so it becomes 1. The cap keeps the
  // cast from turning negative: 4294967295 becomes 2147483647.
  const int intra_threads = threads == 0 ? 1 : static_cast<int>(std::min<std::uint32_t>(threads, INT_MAX));
  if (auto set = checked(api().SetIntraOpNumThreads(options.get(), intra_threads)); !set) return failed(set.error());
  if (use_core_ml) {
    // A runtime without Core ML runs on the processor instead; that is not worth a word.
    if (OrtStatus* status = api().SessionOptionsAppendExecutionProvider(options.get(), "CoreML", nullptr, nullptr, 0)) {
      // A status must be released even when its message is ignored, or it leaks.
      api().ReleaseStatus(status);
    }
  }
  OrtSession* session = nullptr;
  if (auto made = checked(api().CreateSession(state.env, model_path.c_str(), options.get(), &session)); !made) {
    return failed(made.error());
  }
  auto names = output_names(session);
  if (!names) {
    // No OnnxNetwork owns the session yet, so this path has to release it by hand.
    api().ReleaseSession(session);
    return failed(names.error());
  }
  return OnnxNetwork(session, std::move(*names));
}

// Leaves other with no session and no outputs, so its destructor releases nothing. The output
// values themselves do not move, so spans from the last run stay valid under the new owner.
OnnxNetwork::OnnxNetwork(OnnxNetwork&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      output_names_(std::move(other.output_names_)),
      outputs_(std::exchange(other.outputs_, {})) {}

OnnxNetwork& OnnxNetwork::operator=(OnnxNetwork&& other) noexcept {
  if (this != &other) {
    // Takes over the old session and outputs and releases them at the end of this block. Without
    // the self check, assigning an object to itself would release its own session.
    OnnxNetwork dropped(std::move(*this));
    session_ = std::exchange(other.session_, nullptr);
    output_names_ = std::move(other.output_names_);
    outputs_ = std::exchange(other.outputs_, {});
  }
  return *this;
}

OnnxNetwork::~OnnxNetwork() {
  release_outputs();
  if (session_) api().ReleaseSession(session_);
}

// Ends the life of the spans the last run returned. Clearing the list makes a repeated call do
// nothing.
void OnnxNetwork::release_outputs() {
  for (OrtValue* output : outputs_) api().ReleaseValue(output);
  outputs_.clear();
}

std::expected<std::vector<std::span<const float>>, std::string> OnnxNetwork::run(std::span<const models::Tensor> inputs) {
  // Released before the run so the runtime's arena can hand the same memory to the new outputs.
  release_outputs();
  OrtMemoryInfo* raw_memory = nullptr;
  if (auto made = checked(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory)); !made) {
    return std::unexpected(fmt::format("the model failed: {}", made.error()));
  }
  const std::unique_ptr<OrtMemoryInfo, MemoryInfoDeleter> memory(raw_memory);

  // These own the wrappers until run returns; the floats inside still belong to the caller. The
  // pointer and name lists below only borrow, and entry i of each describes the same input.
  std::vector<Value> values;
  std::vector<const OrtValue*> value_pointers;
  std::vector<const char*> input_names;
  for (const auto& input : inputs) {
    OrtValue* value = nullptr;
    // The runtime reads input tensors and never writes them, so the caller's data serves without a copy.
    auto made = checked(api().CreateTensorWithDataAsOrtValue(
        memory.get(), const_cast<float*>(input.data.data()), input.data.size() * sizeof(float), input.shape.data(),
        input.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
    if (!made) return std::unexpected(fmt::format("input {}: {}", input.name, made.error()));
    values.emplace_back(value);
    value_pointers.push_back(value);
    input_names.push_back(input.name.c_str());
  }

  std::vector<const char*> names;
  for (const auto& name : output_names_) names.push_back(name.c_str());
  // Null entries make the runtime allocate the outputs, which then belong to this object.
  std::vector<OrtValue*> raw_outputs(names.size(), nullptr);
  if (auto ran = checked(api().Run(session_, nullptr, input_names.data(), value_pointers.data(), value_pointers.size(),
                                   names.data(), names.size(), raw_outputs.data()));
      !ran) {
    return std::unexpected(fmt::format("the model failed: {}", ran.error()));
  }
  // From here release_outputs is responsible for them, at the next run or on destruction.
  outputs_ = std::move(raw_outputs);

  std::vector<std::span<const float>> result;
  result.reserve(outputs_.size());
  for (OrtValue* output : outputs_) {
    auto floats = read_floats(output);
    if (!floats) {
      // One unreadable output fails the whole run, and no span has been handed out yet, so all of
      // them can go.
      release_outputs();
      return std::unexpected(fmt::format("the model gave no numbers: {}", floats.error()));
    }
    result.push_back(*floats);
  }
  return result;
}

}  // namespace harmalux_ml::runtime
