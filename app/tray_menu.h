#pragma once
// The tray icon "harmalux" and its menu: the name, four status lines, then "Open {host}", "Show
// status…", "Restart audio", "Open at login" and the quit item.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray_view.h"
#include "platform/desktop/autostart.h"
#include "platform/desktop/tray_icon.h"

namespace harmalux_app {

struct AppState;
struct AppContext;

inline constexpr std::string_view tray_id = "harmalux";

struct MenuHooks {
  std::function<void()> quit;
  std::function<void()> show_status;
};

// The twelve entries, top to bottom, with the check mark of "Open at login" as given.
std::vector<native_engine::platform::TrayItem> menu_items(const AppContext& context, bool at_login);

// The app's own opening-at-login entry.
native_engine::platform::AutostartEntry login_entry();

// What choosing an item does.
void on_menu_item(std::string_view id, AppState& state, native_engine::platform::TrayIcon& icon, const MenuHooks& hooks);

// Builds the menu and the icon with the picture given and the window's title as its tooltip. The
// items' actions go into `actions` when given (the application's own).
std::expected<std::unique_ptr<native_engine::platform::TrayIcon>, std::string> make_tray(
    const AppContext& context, AppState& state, const native_engine::platform::RgbaImage& picture, MenuHooks hooks,
    GActionMap* actions);

// Where the app keeps its icon: set on the main thread once it is built, read from any thread.
using TraySlot = std::atomic<native_engine::platform::TrayIcon*>;

// The icon as the app's threads reach it: every change is posted to the main thread and applied
// there to the icon in the slot, if there is one by then.
class PostedTray final : public TrayView {
 public:
  explicit PostedTray(const TraySlot& slot) : slot_(slot) {}
  bool found() const override;
  void set_text(std::string item, std::string text) override;
  void set_tooltip(std::string text) override;
  void set_picture(native_engine::platform::RgbaImage picture) override;

 private:
  template <class Change>
  void post(Change change);

  const TraySlot& slot_;
};

}  // namespace harmalux_app
