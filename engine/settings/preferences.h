#pragma once
// The user's saved choices, one small text file each in the configuration folder: the output
// buffer size, the preferred input device and the exclusive-output switch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace native_engine::settings {

// The buffer sizes the engine accepts; every size from outside is clamped into this range.
inline constexpr std::uint32_t min_buffer_frames = 16;
inline constexpr std::uint32_t max_buffer_frames = 4096;
std::uint32_t clamp_buffer_frames(std::uint64_t frames);

std::optional<std::filesystem::path> preferred_frames_file();
std::optional<std::filesystem::path> preferred_input_file();
std::optional<std::filesystem::path> exclusive_output_file();

// The saved buffer size when the file holds a whole number in the accepted range.
std::optional<std::uint32_t> load_preferred_frames();
// The saved input device's name; none for a missing, unreadable or blank file.
std::optional<std::string> load_preferred_input();

// Replaces the file with `text` in one step, making its folder first. Failures are ignored: a
// preference that cannot be kept must not stop the request that set it.
void write_preference(const std::optional<std::filesystem::path>& file, std::string_view text);

}  // namespace native_engine::settings
