#pragma once
// Where the video encoder program (a program with ffmpeg's command line) is: the one
// HARMALUX_FFMPEG names, or the one the tools manifest names, downloaded into the tools folder and
// checked against its digest at every use.

#include <expected>
#include <filesystem>
#include <string>

namespace native_engine::jobs {

// The manifest's key for this computer's encoder.
inline constexpr std::string_view ENCODER_PLATFORM = "linux-x86_64";

// HARMALUX_DOWNLOAD_URL, else the maker's own host; without a trailing slash.
std::string download_host();

std::expected<std::filesystem::path, std::string> ffmpeg_path();

}  // namespace native_engine::jobs
