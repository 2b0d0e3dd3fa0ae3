#pragma once
// The tray icon as the app's own threads reach it: each change is carried to the main thread. An
// icon that is not (or no longer) there takes no change.

#include <string>

#include "platform/desktop/rgba_image.h"

namespace harmalux_app {

class TrayView {
 public:
  virtual ~TrayView() = default;
  // Whether the icon exists now.
  virtual bool found() const = 0;
  virtual void set_text(std::string item, std::string text) = 0;
  virtual void set_tooltip(std::string text) = 0;
  virtual void set_picture(native_engine::platform::RgbaImage picture) = 0;
};

}  // namespace harmalux_app
