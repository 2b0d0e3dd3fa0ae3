// The tray icon on the test display: chosen items report their id through their actions, and the
// picture files it hands the desktop stay few however long it animates.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace native_engine::platform
