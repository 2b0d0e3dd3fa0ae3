/*
 * Loads the four tray pictures and turns them into finished frames. A frame with both legs up is a
 * copy of a stored picture; any other is a copy of a legless one with two black bars blended in,
 * anti-aliased by how much of each pixel a bar covers.
 */
#include "app/tray_art.h"

#include <algorithm>
#include <cmath>

#include "app/page_files.h"

namespace harmalux_app {
namespace {

constexpr const char* folder = "/com/harmalux/desktop/tray/";

std::uint8_t channel(float value) { return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f)); }

// Paints one leg, whose left edge is at design x `x0`, in black over the picture.
void paint_leg(RgbaImage& image, float x0, float height) {
  // The foot of a leg lies at row 28.6, so row 28 is the last one touched and gets 0.6 coverage; a
  // shorter picture cuts the loop earlier.
  const int rows = std::min(image.height, 29);
  // Design units become pixels here: height 18 puts the top at 8.8, so row 8 is covered by 0.2,
  // and height 11 puts it at 16.5.
  const float top = (29.0f - height - 3.0f) * 44.0f / 40.0f;
  const float left = (x0 - 5.0f) * 48.0f / 44.0f;
  const float right = (x0 + 8.0f - 5.0f) * 48.0f / 44.0f;
  const int first_column = std::max(static_cast<int>(std::floor(left)), 0);
  const int end_column = std::min(static_cast<int>(std::ceil(right)), image.width);
  for (int j = std::max(static_cast<int>(std::floor(top)), 0); j < rows; ++j) {
    const auto row = std::clamp(std::fmin(static_cast<float>(j) + 1.0f, 28.6f) - std::fmax(top, static_cast<float>(j)), 0.0f, 1.0f);
    for (int k = first_column; k < end_column; ++k) {
      const auto column =
          std::clamp(std::fmin(static_cast<float>(k) + 1.0f, right) - std::fmax(left, static_cast<float>(k)), 0.0f, 1.0f);
      const float a = row * column;
      std::uint8_t* pixel = image.pixels.data() + (static_cast<std::size_t>(j) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(k)) * 4;
      for (int c = 0; c < 3; ++c) pixel[c] = channel(static_cast<float>(pixel[c]) * (1.0f - a));
      pixel[3] = channel(static_cast<float>(pixel[3]) * (1.0f - a) + 255.0f * a);
    }
  }
}

}  // namespace

std::optional<TrayArt> TrayArt::load() {
  // Has to come before the decoding, which looks the pictures up by resource path.
  register_resources();
  const auto decode = [](const char* name) { return native_engine::platform::decode_png_resource(std::string(folder) + name); };
  auto full = decode("full.png");
  auto full_dot = decode("full-dot.png");
  auto legless = decode("legless.png");
  auto legless_dot = decode("legless-dot.png");
  if (!full || !full_dot || !legless || !legless_dot) return std::nullopt;
  return TrayArt{std::move(*full), std::move(*full_dot), std::move(*legless), std::move(*legless_dot)};
}

RgbaImage TrayArt::plain(bool dot) const { return dot ? full_dot : full; }

RgbaImage TrayArt::with_legs(bool dot, float left, float right) const {
  // Painting works on a copy, so the stored legless picture can serve the next frame.
  RgbaImage image = dot ? legless_dot : legless;
  paint_leg(image, 9.0f, left);
  paint_leg(image, 21.0f, right);
  return image;
}

}  // namespace harmalux_app
