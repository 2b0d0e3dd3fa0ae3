#pragma once
// Decoded clip audio by key, with the keys being decoded and the texts of failed decodes.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/media/clip_audio.h"

namespace native_engine::media {

struct MediaStatus {
  std::vector<std::string> ready;
  std::vector<std::string> loading;
  std::vector<std::pair<std::string, std::string>> failed;  // key, error text
};

class MediaLibrary {
 public:
  std::shared_ptr<const ClipAudio> get(const std::string& key) const;
  void begin(const std::string& key);
  // A failure keeps any audio decoded earlier under the key in use.
  void finish(const std::string& key, std::expected<ClipAudio, std::string> result);
  MediaStatus status() const;

 private:
  mutable std::mutex ready_mutex_;
  std::map<std::string, std::shared_ptr<const ClipAudio>> ready_;
  mutable std::mutex loading_mutex_;
  std::set<std::string> loading_;
  mutable std::mutex failed_mutex_;
  std::map<std::string, std::string> failed_;
};

}  // namespace native_engine::media
