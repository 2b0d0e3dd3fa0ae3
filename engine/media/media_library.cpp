/*
 * Tracks each clip key through loading to ready or failed. Each of the three collections has its
 * own mutex and no two are held together, so a lookup of ready audio does not wait for the others.
 */
#include "engine/media/media_library.h"

namespace native_engine::media {

std::shared_ptr<const ClipAudio> MediaLibrary::get(const std::string& key) const {
  std::scoped_lock lock(ready_mutex_);
  const auto found = ready_.find(key);
  return found == ready_.end() ? nullptr : found->second;
}

void MediaLibrary::begin(const std::string& key) {
  std::scoped_lock lock(loading_mutex_);
  loading_.insert(key);
}

// The key leaves loading before its result is stored, so for a moment status may show it in
// neither place. Success also clears an older failure.
void MediaLibrary::finish(const std::string& key, std::expected<ClipAudio, std::string> result) {
  {
    std::scoped_lock lock(loading_mutex_);
    loading_.erase(key);
  }
  if (!result) {
    std::scoped_lock lock(failed_mutex_);
    failed_.insert_or_assign(key, std::move(result.error()));
    return;
  }
  auto audio = std::make_shared<const ClipAudio>(std::move(*result));
  std::shared_ptr<const ClipAudio> replaced;  // released outside the lock
  {
    std::scoped_lock lock(ready_mutex_);
    auto& slot = ready_[key];
    replaced = std::exchange(slot, std::move(audio));
  }
  std::scoped_lock lock(failed_mutex_);
  failed_.erase(key);
}

// Copies the lists one after another, not as one atomic picture; a key can be both ready and
// failed.
MediaStatus MediaLibrary::status() const {
  MediaStatus status;
  {
    std::scoped_lock lock(ready_mutex_);
    for (const auto& [key, audio] : ready_) status.ready.push_back(key);
  }
  {
    std::scoped_lock lock(loading_mutex_);
    status.loading.assign(loading_.begin(), loading_.end());
  }
  std::scoped_lock lock(failed_mutex_);
  status.failed.assign(failed_.begin(), failed_.end());
  return status;
}

}  // namespace native_engine::media
