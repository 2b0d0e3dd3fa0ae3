/*
 * Describes the tray menu, carries out what is chosen in it and passes changes from other threads
 * to the icon. make_tray() ties these together: it builds the items and installs a callback that
 * hands each chosen id to on_menu_item(). The ids are the link between the parts, so an id changed
 * in menu_items() must change wherever it is compared or set. PostedTray goes the other way,
 * wrapping a change in a closure that runs on the main thread.
 */
#include "app/tray_menu.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/identity.h"
#include "app/site_links.h"
#include "base/paths.h"
#include "engine/state/shared.h"
#include "platform/desktop/main_thread.h"

namespace harmalux_app {
namespace {

namespace platform = native_engine::platform;
using Kind = platform::TrayItem::Kind;

platform::TrayItem line(std::string id, std::string text) { return {Kind::item, std::move(id), std::move(text)}; }
platform::TrayItem action(std::string id, std::string text) { return {Kind::item, std::move(id), std::move(text), true}; }
platform::TrayItem separator() { return {Kind::separator}; }

// The check mark follows what the desktop says once asked again.
void toggle_at_login(platform::TrayIcon& icon) {
  const auto entry = login_entry();
  // Both results are dropped because the state is read again below; if enabling fails, the mark
  // simply stays off.
  if (platform::autostart_enabled(entry)) (void)platform::disable_autostart(entry);
  else (void)platform::enable_autostart(entry);
  icon.set_checked("at-login", platform::autostart_enabled(entry));
}

}  // namespace

std::vector<platform::TrayItem> menu_items(const AppContext& context, bool at_login) {
  return {
      line("name", window_title(context)),
      line("engine", "Harmalux Engine"),
      line("audio", "Audio: starting…"),
      line("midi", "MIDI: none"),
      line("pages", "Connected: none"),
      separator(),
      action("open-site", "Open " + site_host()),
      action("show-status", "Show status…"),
      action("restart-audio", "Restart audio"),
      {Kind::check, "at-login", "Open at login", true, at_login},
      separator(),
      {Kind::item, "quit", "Quit Harmalux Engine", true, false, "<Primary>q"},
  };
}

platform::AutostartEntry login_entry() {
  return {std::string(bundle_identifier), std::string(product_name), harmalux::paths::own_program()};
}

// An id without a branch here, such as those of the status lines, does nothing. The hooks are
// tested first because calling an empty std::function throws.
void on_menu_item(std::string_view id, AppState& state, platform::TrayIcon& icon, const MenuHooks& hooks) {
  if (id == "quit") {
    if (hooks.quit) hooks.quit();
  } else if (id == "open-site") {
    open_link(dashboard_address());
  } else if (id == "at-login") {
    toggle_at_login(icon);
  } else if (id == "show-status") {
    if (hooks.show_status) hooks.show_status();
  } else if (id == "restart-audio") {
    if (state.engine) (void)state.engine->reopen_output();
  }
}

// The callback owns the hooks but holds `state` by reference, so the state must outlive the icon.
// The check mark starts from the login entry as it stands at this moment.
std::expected<std::unique_ptr<platform::TrayIcon>, std::string> make_tray(const AppContext& context, AppState& state,
                                                                         const platform::RgbaImage& picture,
                                                                         MenuHooks hooks, GActionMap* actions) {
  return platform::TrayIcon::create({
      .id = std::string(tray_id),
      .title = window_title(context),
      .image = picture,
      .items = menu_items(context, platform::autostart_enabled(login_entry())),
      .actions = actions,
      .chosen = [&state, hooks = std::move(hooks)](platform::TrayIcon& icon,
                                                   std::string_view id) { on_menu_item(id, state, icon, hooks); },
  });
}

template <class Change>
void PostedTray::post(Change change) {
  // The closure takes the slot's address and not `this`, so the slot must outlive the posted work
  // while this object need not. The icon is loaded when the closure runs, since it may appear or
  // go in between.
  const TraySlot* slot = &slot_;
  (void)platform::post_to_main([slot, change = std::move(change)]() mutable {
    if (auto* icon = slot->load()) change(*icon);
  });
}

// True for this moment alone; post() tests again before it applies a change.
bool PostedTray::found() const { return slot_.load() != nullptr; }

void PostedTray::set_text(std::string item, std::string text) {
  post([item = std::move(item), text = std::move(text)](platform::TrayIcon& icon) { icon.set_text(item, text); });
}

void PostedTray::set_tooltip(std::string text) {
  post([text = std::move(text)](platform::TrayIcon& icon) { icon.set_title(text); });
}

void PostedTray::set_picture(platform::RgbaImage picture) {
  post([picture = std::move(picture)](platform::TrayIcon& icon) { (void)icon.set_image(picture); });
}

}  // namespace harmalux_app
