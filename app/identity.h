#pragma once
// The app's identity and its one window, fixed when the program is built.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace harmalux_app {

inline constexpr std::string_view product_name = "Harmalux Engine";
inline constexpr std::string_view version_text = "0.7.8";
inline constexpr std::string_view bundle_identifier = "com.harmalux.desktop";
inline constexpr std::string_view package_name = "harmalux-app";
inline constexpr std::string_view package_description =
    "Harmalux: the audio engine app on this computer (window and tray), steered by harmalux.app.";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

// "MAJOR.MINOR.PATCH" with decimal parts and no leading zeros (a pre-release or build suffix after
// "-" or "+" is accepted and not kept).
std::expected<SemanticVersion, std::string> parse_version(std::string_view text);

// The window "main".
struct MainWindow {
  static constexpr std::string_view label = "main";
  static constexpr std::string_view content = "index.html";
  static constexpr int width = 480;
  static constexpr int height = 640;
  static constexpr int min_width = 420;
  static constexpr int min_height = 560;
};

// What the app builds from at start: the identity checked, with its version parsed.
struct AppContext {
  std::string name;
  SemanticVersion version;
  std::string version_text;
  std::string identifier;
};

std::expected<AppContext, std::string> build_context();

// "Harmalux Engine {}" with the version: the window's title once set up.
std::string window_title(const AppContext& context);

}  // namespace harmalux_app
