#pragma once
// The app's icon in the desktop's tray (a StatusNotifier item through Ayatana AppIndicator) with
// its menu. Every item that can be chosen is a GAction in the group "tray", so choosing an item and
// activating its action are the same thing. Main thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/rgba_image.h"

typedef struct _GActionGroup GActionGroup;
typedef struct _GActionMap GActionMap;
typedef struct _GtkMenu GtkMenu;

namespace native_engine::platform {

struct TrayItem {
  enum class Kind : std::uint8_t { item, check, separator };
  Kind kind = Kind::item;
  std::string id;  // the action's name; also how the item is found again
  std::string text;
  bool enabled = false;          // a disabled item has no action and never reports a choice
  bool checked = false;          // check items only
  std::string accelerator;       // in GTK's accelerator syntax ("<Primary>q"), or empty
};

struct TrayConfig {
  std::string id;
  std::string title;  // what the desktop shows on hovering the icon
  RgbaImage image;
  std::vector<TrayItem> items;
  // Where the items' actions go: an application, so that the desktop and its session bus reach
  // them as the application's own; none gives the icon a group of its own.
  GActionMap* actions = nullptr;
  // Called on the main thread with the icon and the id of the chosen item.
  std::function<void(class TrayIcon& icon, std::string_view id)> chosen;
};

class TrayIcon {
 public:
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(TrayConfig config);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& id() const;
  void set_text(std::string_view item, const std::string& text);
  void set_checked(std::string_view item, bool on);
  void set_title(const std::string& title);
  std::expected<void, std::string> set_image(const RgbaImage& image);

  // What the desktop is shown, for tests.
  std::string title() const;
  // The items' actions (the menu reaches them under the prefix "tray").
  GActionGroup* actions() const;
  GtkMenu* menu() const;
  // The file of the picture shown, and the icon name the desktop looks it up by.
  std::string image_file() const;
  std::string image_name() const;

  struct Parts;

 private:
  explicit TrayIcon(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace native_engine::platform
