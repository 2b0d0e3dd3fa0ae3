/*
 * Converts between tightly packed RGBA pixels and image files: a PNG resource is decoded into
 * them, and they are encoded as PNG bytes or as an SVG of opacity runs. GdkPixbuf does the PNG
 * work, while the SVG is written as text. Both encoders first check that the pixel count fits the
 * size, because what follows reads the buffer by width and height alone.
 */
#include "platform/desktop/rgba_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include <fmt/format.h>

namespace native_engine::platform {

std::optional<RgbaImage> decode_png_resource(const std::string& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(path.c_str(), nullptr);
  if (pixbuf == nullptr) return std::nullopt;
  // Either branch yields a reference of its own, so the first pixbuf can be released in both
  // cases.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  if (rgba == nullptr || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
    if (rgba != nullptr) g_object_unref(rgba);
    return std::nullopt;
  }
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* bytes = gdk_pixbuf_read_pixels(rgba);
  const auto row = static_cast<std::size_t>(image.width) * 4;
  image.pixels.resize(row * static_cast<std::size_t>(image.height));
  // Copied row by row because GdkPixbuf may pad its rows: a picture 3 wide has 12 bytes of pixels
  // per row, but its stride can be larger.
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.pixels.data() + row * static_cast<std::size_t>(y), bytes + static_cast<std::ptrdiff_t>(stride) * y, row);
  }
  g_object_unref(rgba);
  return image;
}

std::optional<std::string> encode_png(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return std::nullopt;
  }
  // The pixbuf borrows the picture's pixels without copying or freeing them, and saving only reads
  // them, which is why the const can be cast away. It must be released before the picture goes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<std::uint8_t*>(image.pixels.data()), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  // Small pictures: the fastest compression costs a few bytes and saves most of the time.
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, "compression", "1", nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

std::optional<std::string> encode_symbolic_svg(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return std::nullopt;
  }
  std::string svg = fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}">)",
                                image.width, image.height);
  // Alpha is the fourth byte of a pixel: in a picture 4 wide, x 2 and y 1 give (1 * 4 + 2) * 4 + 3
  // = 27.
  const auto alpha = [&](int x, int y) {
    return image.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)) * 4 + 3];
  };
  for (int y = 0; y < image.height; ++y) {
    // Steps from run to run. A row with alphas 0, 255, 255, 128 gives a rectangle at x 1 of width
    // 2 and opacity 1.0000, and one at x 3 of width 1 and opacity 0.5020. The end is at least x +
    // 1, so the loop moves on.
    for (int x = 0; x < image.width;) {
      const std::uint8_t a = alpha(x, y);
      int end = x + 1;
      while (end < image.width && alpha(end, y) == a) ++end;
      // Fully transparent runs draw nothing and are left out, so an empty picture becomes an SVG
      // without rectangles.
      if (a != 0) {
        svg += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="1" fill="#000" fill-opacity="{:.4f}"/>)", x, y,
                           end - x, a / 255.0);
      }
      x = end;
    }
  }
  return svg + "</svg>\n";
}

}  // namespace native_engine::platform
