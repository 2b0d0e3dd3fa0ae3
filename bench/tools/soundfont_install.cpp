// Installs one SoundFont as a page's upload would and reports what it cost:
//   soundfont_install FILE
// Prints the file's size, the wall time until the General MIDI player is built on the new bank and
// until the status is ready (the bank also kept in the cache file), the process's peak resident
// memory, and its resident memory once installed. The cache goes to $XDG_CACHE_HOME.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "engine/sf/soundfont_install.h"
#include "engine/synth/gm_player.h"

namespace {

double resident_mb() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double peak_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: soundfont_install FILE\n");
    return 2;
  }
  const std::filesystem::path file = argv[1];
  std::vector<std::uint8_t> upload(std::filesystem::file_size(file));
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(upload.data()),
                                             static_cast<std::streamsize>(upload.size()));
  const double before_mb = resident_mb();

  using Clock = std::chrono::steady_clock;
  std::optional<native_engine::synth::GmPlayer> player;
  native_engine::synth::SharedSoundFont font;
  Clock::time_point player_ready;
  std::string outcome;
  native_engine::sf::InstallLinks links{
      .install_font =
          [&](native_engine::synth::SharedSoundFont installed) {
            font = std::move(installed);
            auto made = native_engine::synth::GmPlayer::create(font, 48000);
            if (made) player.emplace(std::move(*made));
            player_ready = Clock::now();
            return true;
          },
      .set_status = [&](native_engine::sf::SoundFontStatus status) { outcome = status.message; },
      .rebuild_project = [] {},
  };
  native_engine::sf::Installer installer(links);
  const auto start = Clock::now();
  installer.upload(std::move(upload));
  const auto done = Clock::now();
  if (!player) {
    std::fprintf(stderr, "not installed: %s\n", outcome.c_str());
    return 1;
  }
  auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
  std::printf("%s: %.1f MB file, player ready after %.0f ms, status ready after %.0f ms, peak %.0f MB, "
              "resident %.0f MB once installed (%.0f MB before the upload arrived)\n",
              file.filename().c_str(), static_cast<double>(std::filesystem::file_size(file)) / (1 << 20),
              ms(player_ready), ms(done), peak_mb(), resident_mb(), before_mb);
  return 0;
}
