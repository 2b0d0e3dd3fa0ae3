/*
 * Follows clips through the library's states by key: begin marks one as loading, finish hands in
 * audio or an error text, and status and get show the result. Loading and ready can hold at once,
 * because old audio stays available until new audio replaces it.
 */
#include "engine/media/media_library.h"

#include <gtest/gtest.h>

namespace native_engine::media {
namespace {

// Two values a frame, for left and right. The frame count is what tells clips apart here.
ClipAudio clip(std::uint64_t frames) {
  return ClipAudio{Samples(std::vector<float>(2 * frames, 0.25f)), frames, 48000, false};
}

TEST(MediaLibrary, KeysMoveThroughLoadingReadyAndFailed) {
  MediaLibrary library;
  library.begin("kick");
  library.begin("snare");
  auto status = library.status();
  EXPECT_EQ(status.loading, (std::vector<std::string>{"kick", "snare"}));
  EXPECT_TRUE(status.ready.empty());
  // A key that is still loading has no audio to give.
  EXPECT_EQ(library.get("kick"), nullptr);

  library.finish("kick", clip(10));
  library.finish("snare", std::unexpected<std::string>("The file holds no audio"));
  status = library.status();
  EXPECT_TRUE(status.loading.empty());
  EXPECT_EQ(status.ready, std::vector<std::string>{"kick"});
  ASSERT_EQ(status.failed.size(), 1u);
  EXPECT_EQ(status.failed[0], (std::pair<std::string, std::string>{"snare", "The file holds no audio"}));
  ASSERT_NE(library.get("kick"), nullptr);
  EXPECT_EQ(library.get("kick")->frames, 10u);
}

TEST(MediaLibrary, FailedReuploadKeepsOldAudioAndSuccessClearsTheFailure) {
  MediaLibrary library;
  library.finish("pad", clip(10));
  // Shares ownership of the clip, as a player would.
  const auto held_by_player = library.get("pad");

  library.begin("pad");
  EXPECT_EQ(library.status().ready, std::vector<std::string>{"pad"});
  EXPECT_EQ(library.status().loading, std::vector<std::string>{"pad"});
  library.finish("pad", std::unexpected<std::string>("The file has no audio track"));
  auto status = library.status();
  EXPECT_EQ(status.ready, std::vector<std::string>{"pad"});
  ASSERT_EQ(status.failed.size(), 1u);
  // The same object, not an equal copy, survives the failed upload.
  EXPECT_EQ(library.get("pad"), held_by_player);

  library.finish("pad", clip(20));
  status = library.status();
  EXPECT_TRUE(status.failed.empty());
  EXPECT_EQ(library.get("pad")->frames, 20u);
  EXPECT_EQ(held_by_player->frames, 10u);  // a player keeps what it holds
}

}  // namespace
}  // namespace native_engine::media
