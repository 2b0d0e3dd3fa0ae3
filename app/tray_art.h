#pragma once
// The tray icon's pictures: full (post, base and both legs at full height) and legless, each with
// or without the activity dot, decoded once from the program's resources; and the legs painted at
// any height onto a legless picture.

#include <optional>

#include "platform/desktop/rgba_image.h"

namespace harmalux_app {

using native_engine::platform::RgbaImage;

struct TrayArt {
  RgbaImage full;
  RgbaImage full_dot;
  RgbaImage legless;
  RgbaImage legless_dot;

  // None when any picture is missing or does not decode.
  static std::optional<TrayArt> load();

  RgbaImage plain(bool dot) const;
  // Leg heights in design units: 18 is full height, 11 the lowest the animation reaches.
  RgbaImage with_legs(bool dot, float left, float right) const;
};

}  // namespace harmalux_app
