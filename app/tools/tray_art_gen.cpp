// Draws the tray icon's four pictures as PNG files: the post and base, with or without the two legs
// at full height, with or without the activity dot. Shapes are laid out on a 44 x 40 grid whose
// top-left corner is (5, 3), scaled to 48 x 44 pixels; a pixel's alpha is the part of it covered.
//   tray_art_gen OUTPUT_FOLDER
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/desktop/rgba_image.h"

namespace {

constexpr int width = 48;
constexpr int height = 44;

double pixel_x(double x) { return (x - 5.0) * 48.0 / 44.0; }
double pixel_y(double y) { return (y - 3.0) * 44.0 / 40.0; }

struct Rect {
  double x0, x1, y0, y1;  // design units
};

double overlap(double a0, double a1, double b0, double b1) { return std::clamp(std::min(a1, b1) - std::max(a0, b0), 0.0, 1.0); }

// The exact covered part of pixel (i, j).
double covered(const Rect& r, int i, int j) {
  return overlap(i, i + 1.0, pixel_x(r.x0), pixel_x(r.x1)) * overlap(j, j + 1.0, pixel_y(r.y0), pixel_y(r.y1));
}

// The dot, sampled on a fine grid inside the pixel.
double dot_covered(int i, int j) {
  constexpr int steps = 64;
  int inside = 0;
  for (int a = 0; a < steps; ++a) {
    for (int b = 0; b < steps; ++b) {
      const double x = (i + (a + 0.5) / steps) * 44.0 / 48.0 + 5.0;
      const double y = (j + (b + 0.5) / steps) * 40.0 / 44.0 + 3.0;
      if ((x - 44.5) * (x - 44.5) + (y - 7.5) * (y - 7.5) <= 4.5 * 4.5) ++inside;
    }
  }
  return static_cast<double>(inside) / (steps * steps);
}

native_engine::platform::RgbaImage draw(bool legs, bool dot) {
  const Rect post{33, 41, 11, 39};
  const Rect base{9, 41, 32, 39};
  const Rect joint{33, 41, 32, 39};  // where post and base overlap
  const Rect left{9, 17, 11, 29};
  const Rect right{21, 29, 11, 29};
  native_engine::platform::RgbaImage image{width, height, std::vector<std::uint8_t>(width * height * 4, 0)};
  for (int j = 0; j < height; ++j) {
    for (int i = 0; i < width; ++i) {
      // The shapes other than post and base never share a pixel, so their parts add up.
      double part = covered(post, i, j) + covered(base, i, j) - covered(joint, i, j);
      if (legs) part += covered(left, i, j) + covered(right, i, j);
      if (dot) part += dot_covered(i, j);
      image.pixels[static_cast<std::size_t>(j * width + i) * 4 + 3] =
          static_cast<std::uint8_t>(std::lround(std::clamp(part, 0.0, 1.0) * 255.0));
    }
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray_art_gen OUTPUT_FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  struct Picture {
    const char* name;
    bool legs;
    bool dot;
  };
  for (const Picture& p : {Picture{"full.png", true, false}, Picture{"full-dot.png", true, true},
                           Picture{"legless.png", false, false}, Picture{"legless-dot.png", false, true}}) {
    const auto png = native_engine::platform::encode_png(draw(p.legs, p.dot));
    std::ofstream out(folder / p.name, std::ios::binary);
    if (!png || !(out << *png)) {
      std::fprintf(stderr, "tray_art_gen: cannot write %s\n", p.name);
      return 1;
    }
  }
  return 0;
}
