#pragma once
// Installs the engine's General MIDI SoundFont: a page's upload (SF2, or SF3 converted first), or at
// start the bank kept in the cache file from the last successful upload. The outcome is published
// as the SoundFont status, and the project is rebuilt so that its General MIDI lanes use the bank.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/sf/soundfont_status.h"
#include "engine/synth/sound_font.h"

namespace native_engine::sf {

// What installing reaches in the layers above.
struct InstallLinks {
  // Locks the audio state and makes the bank the engine's current SoundFont (which rebuilds the live
  // player); false when the engine is not running.
  std::function<bool(synth::SharedSoundFont)> install_font;
  // Stores the status and raises the revision counter, so that every page hears of it.
  std::function<void(SoundFontStatus)> set_status;
  // Rebuilds the project player with the current SoundFont.
  std::function<void()> rebuild_project;
};

// "gm.sf2" in the engine's cache folder; none when there is no cache folder.
std::optional<std::filesystem::path> cache_file();

// Keeps bytes as the cache file: written beside it, flushed to disk and renamed over it, so that a
// crash leaves the old file or the new one. Makes the folder when missing.
std::expected<void, std::string> write_cache(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

class Installer {
 public:
  explicit Installer(InstallLinks links, std::optional<std::filesystem::path> cache = cache_file());

  // Parses an SF2 bank and hands it to the audio state: "The SoundFont does not load: {}" or
  // "The engine is not running" on failure. Prints "[gm] SoundFont ready · {} sounds".
  std::expected<void, std::string> install(std::vector<std::uint8_t> sf2);
  // Installs a page's upload and keeps it for the next start; the outcome becomes the status.
  void upload(std::vector<std::uint8_t> bytes);
  // Installs the cached bank, when there is one; run once at start.
  void load_cached();

 private:
  enum class Origin { direct, upload, cache };
  // Parses, then hands over and (for an upload) keeps the bytes in one step that no other install
  // interleaves with, so the cache file always holds the bank that plays. False when a cached bank
  // arrives after an upload was installed: it is older and is not installed.
  std::expected<bool, std::string> install_bank(std::vector<std::uint8_t> sf2, Origin origin);
  void finish(SoundFontStatus outcome);

  InstallLinks links_;
  std::optional<std::filesystem::path> cache_;
  std::mutex install_mutex_;  // orders hand-overs and cache writes alike
  bool uploaded_ = false;     // under install_mutex_: an upload is installed, the cached bank is older
};

}  // namespace native_engine::sf
