/*
 * Shows a menu and a changeable picture in the desktop's tray through an app indicator.
 * TrayIcon::create builds everything into one Parts object and hands it to the icon, whose
 * destruction then undoes it all. Enabled menu items are tied to actions in a "tray" group, and
 * on_activate passes the chosen action's name to the configured callback. Pictures reach the
 * desktop as files: set_image writes an SVG into the icon's folder and gives the indicator its
 * name.
 */
#include "platform/desktop/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/paths.h"

namespace native_engine::platform {

// Holds what the icon owns. It stays at one address while its unique pointer moves from create to
// the icon, which the raw pointer given to the action signals relies on.
struct TrayIcon::Parts {
  TrayConfig config;
  // Null until the TrayIcon constructor sets it; until then on_activate does nothing.
  TrayIcon* icon = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GActionMap* actions = nullptr;
  // Just the actions this icon added, so that the destructor leaves the others in a shared action
  // map alone.
  std::vector<std::string> action_names;
  // Menu items by id, for set_text. The pointers are borrowed: the menu owns the widgets.
  std::map<std::string, GtkWidget*, std::less<>> widgets;
  // Stays empty until create has chosen it, and the destructor then removes nothing. Otherwise the
  // folder goes with everything in it.
  std::filesystem::path folder;
  // Names of the pictures now on disk. It holds the same names as written_order and must change
  // together with it: this one answers whether a file exists, the other which one to remove next.
  std::set<std::string> written;
  std::deque<std::string> written_order;  // oldest first
  std::string icon_name;

  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  // Also runs when create gives up halfway, so each part is checked before it is released. The
  // indicator is hidden first, before its menu and picture files go away.
  ~Parts() {
    if (indicator != nullptr) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu != nullptr) g_object_unref(menu);
    if (actions != nullptr) {
      // The actions may live on in an application: none may call back into this icon.
      for (const auto& name : action_names) g_action_map_remove_action(actions, name.c_str());
      g_object_unref(actions);
    }
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

namespace {

// An action is named after its item's id, so the callback gets the id from the configuration.
void on_activate(GSimpleAction* action, GVariant*, gpointer data) {
  auto& parts = *static_cast<TrayIcon::Parts*>(data);
  if (parts.config.chosen && parts.icon != nullptr) parts.config.chosen(*parts.icon, g_action_get_name(G_ACTION(action)));
}

GtkWidget* item_widget(const TrayItem& item) {
  switch (item.kind) {
    case TrayItem::Kind::separator:
      return gtk_separator_menu_item_new();
    case TrayItem::Kind::check:
      return gtk_check_menu_item_new_with_label(item.text.c_str());
    case TrayItem::Kind::item:
      break;
  }
  return gtk_menu_item_new_with_label(item.text.c_str());
}

// The pictures kept on disk at once; older ones are removed as new ones come.
constexpr std::size_t kept_pictures = 64;

// The picture's file name comes from its pixels, so one picture is written once and a changed
// picture always has a new name (the desktop reloads an icon only when its name changes). Symbolic:
// the panel paints it in its own text colour.
std::string picture_name(const RgbaImage& image) {
  // Each byte is mixed in by xor and then a multiplication that wraps at 64 bits, so the order of
  // the bytes counts too. The size is part of the name because 2 by 8 and 4 by 4 pictures can have
  // the same bytes.
  std::uint64_t hash = 14695981039346656037ull;
  for (const std::uint8_t byte : image.pixels) hash = (hash ^ byte) * 1099511628211ull;
  return fmt::format("harmalux-{}x{}-{:016x}-symbolic", image.width, image.height, hash);
}

// Belongs to the file alone: the indicator is given the name without it.
constexpr const char* picture_suffix = ".svg";

}  // namespace

// An error on the way returns early, and the parts built so far are released by their owner. The
// order matters at the end: the indicator needs the folder and the finished menu, and it is made
// active after the first picture is in place.
std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(TrayConfig config) {
  auto parts = std::make_unique<Parts>();
  parts->config = std::move(config);
  // Where the user's runtime files live (memory, not disk): the animation writes many pictures.
  auto runtime = harmalux::paths::private_runtime_dir();
  if (!runtime) return std::unexpected(fmt::format("no folder for the tray's pictures: {}", runtime.error()));
  parts->folder = *runtime / fmt::format("tray-{}", parts->config.id);
  if (auto made = harmalux::paths::ensure_dir(parts->folder); !made) {
    return std::unexpected(fmt::format("no folder for the tray's pictures: {}", made.error()));
  }

  // Both branches leave one reference owned here, so the destructor can release it without knowing
  // whether the map came from the configuration.
  parts->actions = parts->config.actions != nullptr ? G_ACTION_MAP(g_object_ref(parts->config.actions))
                                                    : G_ACTION_MAP(g_simple_action_group_new());
  parts->menu = gtk_menu_new();
  // Turns the menu's floating reference into one owned by Parts, which the destructor gives back.
  g_object_ref_sink(parts->menu);
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(parts->menu), accelerators);
  for (const auto& item : parts->config.items) {
    GtkWidget* widget = item_widget(item);
    if (item.kind != TrayItem::Kind::separator) {
      if (item.enabled) {
        // The boolean state is what the check mark follows. With an "activate" handler connected,
        // GLib does not toggle the state by itself, so a click only reports the choice and the
        // mark changes when set_checked is called.
        GSimpleAction* action = item.kind == TrayItem::Kind::check
                                    ? g_simple_action_new_stateful(item.id.c_str(), nullptr,
                                                                   g_variant_new_boolean(item.checked))
                                    : g_simple_action_new(item.id.c_str(), nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(on_activate), parts.get());
        g_action_map_add_action(parts->actions, G_ACTION(action));
        parts->action_names.push_back(item.id);
        g_object_unref(action);
        // The prefix must match the group name under which the actions are inserted into the menu
        // below: the id "quit" is reached as "tray.quit".
        gtk_actionable_set_action_name(GTK_ACTIONABLE(widget), ("tray." + item.id).c_str());
      } else {
        // A disabled item gets no action, so there is nothing for it to trigger.
        gtk_widget_set_sensitive(widget, FALSE);
      }
      if (!item.accelerator.empty()) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(item.accelerator.c_str(), &key, &modifiers);
        // The parser reports a text it cannot read as key 0.
        if (key == 0) {
          g_object_unref(accelerators);
          return std::unexpected(fmt::format("the accelerator {} is not valid", item.accelerator));
        }
        gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
      }
      // When two items share an id, emplace keeps the first, and set_text changes that one.
      if (!item.id.empty()) parts->widgets.emplace(item.id, widget);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu), widget);
    gtk_widget_show(widget);
  }
  g_object_unref(accelerators);
  gtk_widget_insert_action_group(parts->menu, "tray", G_ACTION_GROUP(parts->actions));

  // The folder is passed as the place to look up icons, so that the bare names given by set_image
  // find their files.
  parts->indicator = app_indicator_new_with_path(parts->config.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 parts->folder.c_str());
  if (parts->indicator == nullptr) return std::unexpected(std::string("the tray icon cannot be created"));
  app_indicator_set_title(parts->indicator, parts->config.title.c_str());
  app_indicator_set_menu(parts->indicator, GTK_MENU(parts->menu));
  // The icon owns the parts from here, and a failure below destroys both.
  auto icon = std::unique_ptr<TrayIcon>(new TrayIcon(std::move(parts)));
  if (auto shown = icon->set_image(icon->parts_->config.image); !shown) {
    return std::unexpected(fmt::format("the tray icon's picture: {}", shown.error()));
  }
  app_indicator_set_status(icon->parts_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return icon;
}

TrayIcon::TrayIcon(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) { parts_->icon = this; }
TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::id() const { return parts_->config.id; }

// An id without a widget is ignored.
void TrayIcon::set_text(std::string_view item, const std::string& text) {
  if (const auto found = parts_->widgets.find(item); found != parts_->widgets.end()) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), text.c_str());
  }
}

// Sets the action's state directly instead of activating it. Unknown ids and plain items, whose
// actions have no state type, are passed over.
void TrayIcon::set_checked(std::string_view item, bool on) {
  const std::string name(item);
  GAction* action = g_action_map_lookup_action(parts_->actions, name.c_str());
  if (action != nullptr && g_action_get_state_type(action) != nullptr) {
    g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(on));
  }
}

// The title is also stored because set_image uses it as the picture's description.
void TrayIcon::set_title(const std::string& title) {
  parts_->config.title = title;
  app_indicator_set_title(parts_->indicator, title.c_str());
}

// On failure the previous name stays with the indicator, so the old picture remains. A picture
// still on disk is not written again; only its name is set.
std::expected<void, std::string> TrayIcon::set_image(const RgbaImage& image) {
  const std::string name = picture_name(image);
  if (!parts_->written.contains(name)) {
    const auto svg = encode_symbolic_svg(image);
    if (!svg) return std::unexpected(std::string("the picture cannot be encoded"));
    // Replaced whole, so the desktop never reads a part; these files need not survive a crash.
    const std::string file = (parts_->folder / (name + picture_suffix)).string();
    GError* error = nullptr;
    if (!g_file_set_contents_full(file.c_str(), svg->data(), static_cast<gssize>(svg->size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
      std::string message = error ? error->message : "it cannot be written";
      g_clear_error(&error);
      return std::unexpected(message);
    }
    // Recorded after the file is complete, so a failed write is tried again the next time the
    // picture is set.
    parts_->written.insert(name);
    parts_->written_order.push_back(name);
    // The oldest is never the picture about to be shown, which is the newest.
    if (parts_->written_order.size() > kept_pictures) {
      // The 65th picture pushes out the first. Age counts from writing, not from the last showing;
      // a picture that was removed is written anew when it returns, because its name leaves the
      // set too.
      const std::string old = std::move(parts_->written_order.front());
      parts_->written_order.pop_front();
      parts_->written.erase(old);
      std::error_code ignored;
      std::filesystem::remove(parts_->folder / (old + picture_suffix), ignored);
    }
  }
  parts_->icon_name = name;
  app_indicator_set_icon_full(parts_->indicator, name.c_str(), parts_->config.title.c_str());
  return {};
}

// Asks the indicator rather than the stored configuration, and turns a null title into an empty
// string.
std::string TrayIcon::title() const {
  const gchar* title = app_indicator_get_title(parts_->indicator);
  return title != nullptr ? title : "";
}

// This group and the menu below are lent without a new reference; a caller that keeps one beyond
// the icon's life must take its own.
GActionGroup* TrayIcon::actions() const { return G_ACTION_GROUP(parts_->actions); }
GtkMenu* TrayIcon::menu() const { return GTK_MENU(parts_->menu); }
std::string TrayIcon::image_file() const { return (parts_->folder / (parts_->icon_name + picture_suffix)).string(); }
std::string TrayIcon::image_name() const { return parts_->icon_name; }

}  // namespace native_engine::platform
