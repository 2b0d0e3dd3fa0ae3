#pragma once
// The state of the engine's General MIDI SoundFont as pages see it: missing until a bank is
// installed or the cached one loads, loading meanwhile, then ready or failed with a sentence.

#include <string>

namespace native_engine::sf {

struct SoundFontStatus {
  enum class State { missing, loading, ready, failed };

  State state = State::missing;
  std::string message;  // only when failed

  static SoundFontStatus loading() { return {State::loading, {}}; }
  static SoundFontStatus ready() { return {State::ready, {}}; }
  static SoundFontStatus failed(std::string text) { return {State::failed, std::move(text)}; }
  bool operator==(const SoundFontStatus&) const = default;
};

}  // namespace native_engine::sf
