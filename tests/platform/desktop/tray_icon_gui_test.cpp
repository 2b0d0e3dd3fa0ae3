// The tray icon on the test display: chosen items report their id through their actions, the
// picture files it hands the desktop stay few however long it animates, lie in the user's runtime
// folder, and are symbolic: the panel paints them in its own colour, light or dark.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/desktop/tray_icon.h"

namespace native_engine::platform {
namespace {

RgbaImage filled(std::uint8_t alpha) {
  RgbaImage image{8, 6, std::vector<std::uint8_t>(8 * 6 * 4, 0)};
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = alpha;
  return image;
}

TEST(TrayIcon, ReportsChosenItemsAndKeepsFewPictureFiles) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::vector<std::string> chosen;
  auto made = TrayIcon::create({
      .id = "tray-test",
      .title = "Test",
      .image = filled(255),
      .items = {{TrayItem::Kind::item, "line", "A line"},
                {TrayItem::Kind::item, "go", "Go", true},
                {TrayItem::Kind::check, "flag", "Flag", true, true}},
      .chosen = [&](TrayIcon&, std::string_view id) { chosen.emplace_back(id); },
  });
  ASSERT_TRUE(made) << made.error();
  TrayIcon& icon = **made;
  g_action_group_activate_action(icon.actions(), "go", nullptr);
  g_action_group_activate_action(icon.actions(), "flag", nullptr);
  EXPECT_EQ(chosen, (std::vector<std::string>{"go", "flag"}));
  EXPECT_FALSE(g_action_group_has_action(icon.actions(), "line"));
  icon.set_checked("flag", false);
  GVariant* state = g_action_group_get_action_state(icon.actions(), "flag");
  EXPECT_FALSE(g_variant_get_boolean(state));
  g_variant_unref(state);

  const std::filesystem::path folder = std::filesystem::path(icon.image_file()).parent_path();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(icon.set_image(filled(static_cast<std::uint8_t>(i))));
  EXPECT_TRUE(std::filesystem::exists(icon.image_file()));
  const auto files = std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
  EXPECT_LE(files, 64);
  const std::string last = icon.image_file();
  ASSERT_TRUE(icon.set_image(filled(199)));
  EXPECT_EQ(icon.image_file(), last) << "the same picture keeps its file";
  EXPECT_FALSE(icon.set_image(RgbaImage{8, 6, {1, 2, 3}})) << "a picture whose size does not match its pixels";
  made->reset();
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the files go with the icon";
}

// The pixel at (x, y) of a picture GTK drew.
std::array<int, 4> pixel(GdkPixbuf* pixbuf, int x, int y) {
  const guint8* p = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * gdk_pixbuf_get_n_channels(pixbuf);
  return {p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(pixbuf) ? p[3] : 255};
}

TEST(TrayIcon, ThePictureIsSymbolicAndLiesInTheRuntimeFolder) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The test services' runtime folder, as a desktop session has one.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  // Black on the left half, nothing on the right, as the icon's shapes are drawn.
  RgbaImage picture{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 0)};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 4; ++x) picture.pixels[static_cast<std::size_t>((y * 8 + x) * 4 + 3)] = 255;
  }
  auto made = TrayIcon::create({.id = "tray-symbolic", .title = "Test", .image = picture});
  ASSERT_TRUE(made) << made.error();
  const std::filesystem::path file = (*made)->image_file();
  EXPECT_EQ(file.string().rfind(std::string(runtime) + "/", 0), 0u) << file;

  // As a panel finds and paints it: in white on a dark panel, in black on a light one.
  GtkIconTheme* theme = gtk_icon_theme_new();
  const std::string folder = file.parent_path().string();
  const gchar* path[] = {folder.c_str()};
  gtk_icon_theme_set_search_path(theme, path, 1);
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, (*made)->image_name().c_str(), 8, GTK_ICON_LOOKUP_FORCE_SIZE);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(gtk_icon_info_is_symbolic(info));
  for (const double shade : {1.0, 0.0}) {
    const GdkRGBA foreground{shade, shade, shade, 1.0};
    GError* error = nullptr;
    GdkPixbuf* shown = gtk_icon_info_load_symbolic(info, &foreground, nullptr, nullptr, nullptr, nullptr, &error);
    ASSERT_NE(shown, nullptr) << (error ? error->message : "");
    const int level = static_cast<int>(shade * 255);
    EXPECT_EQ(pixel(shown, 1, 4), (std::array<int, 4>{level, level, level, 255})) << shade;
    EXPECT_EQ(pixel(shown, 6, 4)[3], 0) << shade;
    g_object_unref(shown);
  }
  g_object_unref(info);
  g_object_unref(theme);
}

}  // namespace
}  // namespace native_engine::platform
