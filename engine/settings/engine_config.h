#pragma once
// The engine's settings, read once before it starts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::settings {

// The maker's own web origins, allowed when HARMALUX_ENGINE_ORIGINS is not set.
inline constexpr std::string_view built_in_origins = "https://*.harmalux.app";
inline constexpr std::uint16_t default_port = 47800;
inline constexpr std::uint32_t default_frames = 128;

struct EngineConfig {
  std::vector<std::string> origins;  // allowed origin patterns, trimmed, none empty
  std::uint32_t frames = default_frames;
  std::uint16_t port = default_port;

  // From HARMALUX_ENGINE_PORT, HARMALUX_ENGINE_FRAMES (else the saved buffer size),
  // HARMALUX_ENGINE_ORIGINS (else the built-in list) and the "dev-origins" file. Never fails.
  static EngineConfig from_env();
};

// The allowed origins as one comma-separated text: the environment's list or the built-in one,
// then the usable lines of the "dev-origins" file.
std::string configured_origins();

}  // namespace native_engine::settings
