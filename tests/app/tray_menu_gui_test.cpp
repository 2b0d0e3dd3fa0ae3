// The tray icon's menu on the test display: its twelve entries with their texts and enabled
// states, the status lines in the situations a user meets, every item chosen through its action,
// and the tooltip while jobs run and after they end.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/app_state.h"
#include "app/identity.h"
#include "app/menu_lines.h"
#include "app/site_links.h"
#include "app/tray_animator.h"
#include "app/tray_menu.h"
#include "../engine/state/state_rig.h"

namespace harmalux_app {
namespace {

using namespace std::chrono_literals;
using native_engine::platform::TrayIcon;

// Runs GLib's default main context until the time is up, with no early exit, so a caller pays the
// full wait. The tests call it after write_menu_texts or an animator pass, before they read the
// icon.
void pump_for(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
}

struct Entry {
  std::string text;
  bool sensitive = false;
  std::string kind;  // "item", "check", "separator"
  bool active = false;

  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints entries with it when a comparison
// fails, so it has to stay in Entry's namespace.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << e.text << ", " << e.sensitive << ", " << e.kind << ", " << e.active << "}";
}

// Keeps the menu's order, which lets the tests address entries by index. GTK hands over the list
// but not the widgets: the list is freed here, and the pointers hold only as long as the menu
// keeps its children.
std::vector<GtkWidget*> widgets_of(GtkMenu* menu) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c != nullptr; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return out;
}

std::vector<Entry> entries_of(GtkMenu* menu) {
  std::vector<Entry> out;
  for (GtkWidget* w : widgets_of(menu)) {
    // A separator is a GtkMenuItem too, so it must be recognised first or it would be listed as an
    // "item". Its sensitivity is written as false here, not asked of GTK.
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out.push_back({"", false, "separator"});
      continue;
    }
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    const bool check = GTK_IS_CHECK_MENU_ITEM(w);
    out.push_back({label ? label : "", static_cast<bool>(gtk_widget_is_sensitive(w)), check ? "check" : "item",
                   check && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w))});
  }
  return out;
}

class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    env.set("HARMALUX_SITE_URL", "https://studio.example.test");
    set_link_opener([this](std::string_view address) { opened.emplace_back(address); });
  }
  void TearDown() override {
    // The slot is emptied while the icon still exists, so a queued change cannot pick up a pointer
    // to an icon about to be destroyed.
    slot.store(nullptr);
    pump_for(50ms);  // changes still queued find no icon, and the slot outlives them
    icon.reset();
    set_link_opener({});
  }
  // Makes the icon and publishes its raw pointer in the slot, through which the view reaches it;
  // the unique_ptr stays the owner. To build again, empty the slot and reset the icon first.
  void build(AppState& state) {
    auto made = make_tray(context, state, TrayArt::load()->full,
                          {.quit = [this] { ++quits; }, .show_status = [this] { ++shows; }}, nullptr);
    ASSERT_TRUE(made) << made.error();
    icon = std::move(*made);
    slot.store(icon.get());
  }
  void activate(const char* name) { g_action_group_activate_action(icon->actions(), name, nullptr); }
  std::vector<std::string> lines() {
    std::vector<std::string> texts;
    const auto all = entries_of(icon->menu());
    // Entry 0 is the disabled title and entry 5 the first separator, so indices 1 to 4 are the
    // status lines: engine, audio, MIDI and pages.
    for (std::size_t i = 1; i < 5; ++i) texts.push_back(all[i].text);
    return texts;
  }

  native_engine::state::testing::Rig rig;  // private home and configuration folders
  harmalux::testing::ScopedEnv env;
  AppContext context = *build_context();
  std::unique_ptr<TrayIcon> icon;
  TraySlot slot{nullptr};
  PostedTray view{slot};
  std::vector<std::string> opened;
  int quits = 0;
  int shows = 0;
};

TEST_F(TrayMenu, TwelveEntriesAndTheStatusLinesWhileTheEngineRuns) {
  AppState state;
  state.engine = rig.shared;
  build(state);
  EXPECT_EQ(icon->id(), "harmalux");
  EXPECT_EQ(icon->title(), "Harmalux Engine 0.7.8");
  // Checked before write_menu_texts runs, these are the texts the menu is built with. Counting
  // from 0, the separators sit at 5 and 10 and the login check at 9, the index the next test uses.
  const std::vector<Entry> expected{
      {"Harmalux Engine 0.7.8", false, "item"}, {"Harmalux Engine", false, "item"},
      {"Audio: starting…", false, "item"},      {"MIDI: none", false, "item"},
      {"Connected: none", false, "item"},       {"", false, "separator"},
      {"Open studio.example.test", true, "item"}, {"Show status…", true, "item"},
      {"Restart audio", true, "item"},          {"Open at login", true, "check", false},
      {"", false, "separator"},                 {"Quit Harmalux Engine", true, "item"},
  };
  EXPECT_EQ(entries_of(icon->menu()), expected);
  // The quit item shows Ctrl+Q.
  GtkWidget* quit = widgets_of(icon->menu()).back();
  GList* closures = gtk_widget_list_accel_closures(quit);
  ASSERT_EQ(g_list_length(closures), 1u);
  // The list is the caller's to free but the closure is not, so the pointer is taken out first.
  auto* closure = static_cast<GClosure*>(closures->data);
  g_list_free(closures);
  // A C callback cannot capture, so the closure travels as user data; the search returns the first
  // key whose closure matches, or null.
  const GtkAccelKey* key = gtk_accel_group_find(
      gtk_accel_group_from_accel_closure(closure),
      [](GtkAccelKey*, GClosure* found, gpointer wanted) -> gboolean { return found == wanted; }, closure);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->accel_key, static_cast<guint>(GDK_KEY_q));
  EXPECT_EQ(key->accel_mods, GDK_CONTROL_MASK);
  // The status lines have no action: they never report a choice.
  for (const char* line : {"name", "engine", "audio", "midi", "pages"}) {
    EXPECT_FALSE(g_action_group_has_action(icon->actions(), line)) << line;
  }

  // Running, no project, no output yet, no MIDI, no page.
  write_menu_texts(state, view);
  pump_for(100ms);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Engine running · waiting for Harmalux", "Audio: starting…",
                                               "MIDI: no devices", "Connected: no Harmalux tabs"}));

  // The output open, a project of one lane, and three tabs of two sites.
  rig.set_engine_info("Speakers", 256);
  rig.store(native_engine::state::testing::project_of(1));
  // Three pages from two sites: the count follows the pages, while a host opened twice is named
  // once, giving "3 tabs" and two hosts.
  auto a = rig.shared->open_page("https://studio.harmalux.app", "Mozilla/5.0 Chrome/120.0");
  auto b = rig.shared->open_page("https://studio.harmalux.app", "Mozilla/5.0 Firefox/121.0");
  auto c = rig.shared->open_page("https://beta.harmalux.app", "Mozilla/5.0 Chrome/120.0");
  write_menu_texts(state, view);
  pump_for(100ms);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Engine running · project with 1 track", "Audio: Speakers · 48 kHz · 256 frames",
                                               "MIDI: no devices", "Connected: 3 tabs · studio.harmalux.app, beta.harmalux.app"}));
}

TEST_F(TrayMenu, EachItemDoesItsWorkThroughItsAction) {
  AppState state;
  state.engine = rig.shared;
  rig.set_engine_info("Speakers", 256);
  build(state);

  activate("open-site");
  EXPECT_EQ(opened, std::vector<std::string>{"https://studio.example.test/dashboard"});
  activate("show-status");
  EXPECT_EQ(shows, 1);
  // The restart shows up as a request to the rig's host, carrying the device and the 256 frames
  // set above.
  activate("restart-audio");
  EXPECT_EQ(native_engine::state::testing::describe_all(rig.drain_host()), std::vector<std::string>{"Output Speakers 256"});
  activate("quit");
  EXPECT_EQ(quits, 1);

  // Opening at login: the desktop's autostart entry comes and goes, and the check mark follows it.
  const auto file = native_engine::platform::autostart_file(login_entry());
  // Reads the action's own state; the variant comes as a reference the caller owns, so it is
  // released after the boolean is copied out.
  const auto check = [&] {
    GVariant* value = g_action_group_get_action_state(icon->actions(), "at-login");
    const bool on = g_variant_get_boolean(value);
    g_variant_unref(value);
    return on;
  };
  activate("at-login");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(check());
  EXPECT_TRUE(entries_of(icon->menu())[9].active);
  // Chosen in the menu itself, through the same action.
  gtk_menu_item_activate(GTK_MENU_ITEM(widgets_of(icon->menu())[9]));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(check());
  EXPECT_FALSE(entries_of(icon->menu())[9].active);
  // The second quit comes through the widget, so quits goes from 1 to 2.
  gtk_menu_item_activate(GTK_MENU_ITEM(widgets_of(icon->menu()).back()));
  EXPECT_EQ(quits, 2);

  // A menu built while opening at login is on starts checked.
  ASSERT_TRUE(native_engine::platform::enable_autostart(login_entry()));
  slot.store(nullptr);
  icon.reset();
  build(state);
  EXPECT_TRUE(check());
  EXPECT_TRUE(entries_of(icon->menu())[9].active);
}

// With no engine in the state, the problem text takes the engine line's place. The restart action
// stays enabled, yet choosing it sends the host nothing.
TEST_F(TrayMenu, AnotherEngineOnThePortShowsItsProblemAndRestartDoesNothing) {
  AppState state;
  state.problem = "Another Harmalux engine already runs on this computer (port 47800).";
  build(state);
  write_menu_texts(state, view);
  pump_for(100ms);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Another Harmalux engine already runs on this computer (port 47800).",
                                               "Audio: starting…", "MIDI: no devices", "Connected: no Harmalux tabs"}));
  activate("restart-audio");
  EXPECT_TRUE(rig.drain_host().empty());
  EXPECT_TRUE(g_action_group_get_action_enabled(icon->actions(), "restart-audio"));
}

TEST_F(TrayMenu, TheTooltipNamesTheRunningJobsAndThePictureChanges) {
  AppState state;
  state.engine = rig.shared;
  build(state);
  const std::string first_picture = icon->image_file();
  ASSERT_TRUE(std::filesystem::exists(first_picture));

  native_engine::jobs::JobTicket mix;
  mix.id = "a";
  mix.kind = "mix";
  mix.title = "Mix";
  // A copy of the mix ticket with its own id, which is what progress and end go by.
  native_engine::jobs::JobTicket stems = mix;
  stems.id = "b";
  stems.title = "Stems";
  rig.probe().job_board().start(mix);
  // The tooltip shows whole percents: 42.4 becomes 42 %.
  rig.probe().job_board().progress("a", 42.4f);
  rig.probe().job_board().start(stems);
  rig.probe().job_board().progress("b", 7.0f);

  const auto start = harmalux::MonoClock::now();
  // The animator works from the times passed to it, so made-up steps of 30 ms replace real
  // waiting: passes 1 to 20 reach 600 ms, passes 21 to 40 reach 1200 ms.
  TrayAnimator animator(*TrayArt::load(), window_title(context), start);
  rig.probe().set_notes_heard(1);
  animator.pass(state, view, start + 30ms);
  pump_for(100ms);
  EXPECT_NE(icon->image_file(), first_picture) << "the picture with the dot";
  ASSERT_TRUE(std::filesystem::exists(icon->image_file()));
  for (int i = 2; i <= 20; ++i) animator.pass(state, view, start + i * 30ms);
  pump_for(100ms);
  EXPECT_EQ(icon->title(), "Harmalux Engine 0.7.8 — Mix · 42 %, Stems · 7 %");
  EXPECT_EQ(icon->image_file(), first_picture) << "the dot went: the plain picture again";

  // One job ends well and one fails; both must leave the tooltip.
  rig.probe().job_board().end("a", native_engine::jobs::JobEnd::done());
  rig.probe().job_board().end("b", native_engine::jobs::JobEnd::failed("no"));
  for (int i = 21; i <= 40; ++i) animator.pass(state, view, start + i * 30ms);
  pump_for(100ms);
  EXPECT_EQ(icon->title(), "Harmalux Engine 0.7.8");
}

}  // namespace
}  // namespace harmalux_app
