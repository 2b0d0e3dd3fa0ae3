#pragma once
// Plain RGBA pictures and decoding the PNG files compiled into the program.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace native_engine::platform {

// 8-bit RGBA, rows from the top, no padding between rows; not premultiplied.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  bool operator==(const RgbaImage&) const = default;
};

// A PNG file among the program's resources, as an RGBA image; none when it is absent or does not
// decode.
std::optional<RgbaImage> decode_png_resource(const std::string& path);

// PNG bytes of the picture; none when its size does not match its pixels or it cannot be encoded.
std::optional<std::string> encode_png(const RgbaImage& image);

// The picture's shapes as a symbolic SVG: every run of equally opaque pixels in a row becomes a
// rectangle of that opacity, its colour left to whoever draws it (a desktop panel paints symbolic
// icons in its own foreground colour, so they show on light and dark panels alike). None when the
// size does not match the pixels.
std::optional<std::string> encode_symbolic_svg(const RgbaImage& image);

}  // namespace native_engine::platform
