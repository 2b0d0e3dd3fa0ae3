#pragma once
// The General MIDI bank Debian ships, parsed once per test program and shared by its tests.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/synth/timbrel/soundfont.h"

namespace harmalux::testing {

inline const std::filesystem::path GENERAL_MIDI_BANK = "/usr/share/sounds/sf2/TimGM6mb.sf2";

inline std::shared_ptr<const timbrel::SoundFont> general_midi_bank() {
  static const auto bank = [] {
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(GENERAL_MIDI_BANK));
    std::ifstream(GENERAL_MIDI_BANK, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto parsed = timbrel::SoundFont::create(bytes);
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return std::make_shared<const timbrel::SoundFont>(std::move(*parsed));
  }();
  return bank;
}

}  // namespace harmalux::testing
