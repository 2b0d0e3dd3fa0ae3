/*
 * Forwards calls to the inner reporter and returns its answers unchanged; only note stops at the
 * board. Progress and upload update the board before the site is called, so the board already has
 * the new state while that call runs. The other calls leave the board untouched.
 */
#include "engine/jobs/tracked.h"

namespace native_engine::jobs {

SiteAnswer Tracked::progress(float percent) {
  board_.progress(id_, percent);
  return inner_.progress(percent);
}

SiteAnswer Tracked::upload(const std::filesystem::path& path, std::string_view content_type) {
  board_.note(id_, "Uploading");
  return inner_.upload(path, content_type);
}

SiteAnswer Tracked::upload_separated(std::string_view stem, const std::filesystem::path& path) {
  return inner_.upload_separated(stem, path);
}

SiteAnswer Tracked::finish_separation(double seconds) { return inner_.finish_separation(seconds); }

SiteAnswer Tracked::upload_stem(std::string_view lane_id, const std::filesystem::path& path) {
  return inner_.upload_stem(lane_id, path);
}

void Tracked::note(std::string_view text) { board_.note(id_, text); }

SiteAnswer Tracked::finish() { return inner_.finish(); }

void Tracked::fail(std::string_view message) { inner_.fail(message); }

}  // namespace native_engine::jobs
