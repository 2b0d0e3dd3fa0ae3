/*
 * Makes the tray menu's four texts in passes: a status snapshot and the page list are read, turned
 * into lines by a function that uses nothing else, and handed to the view under four fixed keys.
 * The repeating loop has no way out, so the state and the view must outlive the thread that runs
 * it.
 */
#include "app/menu_lines.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/status.h"
#include "app/tray_view.h"
#include "engine/state/shared.h"

namespace harmalux_app {
namespace {

// Only exactly 1 takes the singular, so zero reads "0 tracks".
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

}  // namespace

MenuLines menu_lines(const Status& status, const std::vector<native_engine::connections::ConnectionInfo>& pages) {
  MenuLines lines;
  // A problem hides everything else on this line. The lanes are tested for presence, not for their
  // number, so an open project without lanes still shows as "project with 0 tracks".
  if (status.problem) lines.engine = *status.problem;
  else if (status.project_lanes) lines.engine = "Engine running · project with " + counted(*status.project_lanes, "track", "tracks");
  else lines.engine = "Engine running · waiting for Harmalux";

  lines.audio = status.sample_rate != 0 ? fmt::format("Audio: {} · {} kHz · {} frames", status.output_device,
                                                      status.sample_rate / 1000, status.buffer_frames)
                                        : "Audio: starting…";
  lines.midi = status.midi_inputs.empty() ? "MIDI: no devices" : "MIDI: " + joined(status.midi_inputs);

  if (pages.empty()) {
    lines.pages = "Connected: no Harmalux tabs";
  } else {
    // Neighbouring tabs of one site are named once.
    std::vector<std::string> sites;
    for (const auto& page : pages) {
      // Only the last name kept is compared: pages of sites a, a, b, a are listed as "a, b, a",
      // while the count before them still says 4 tabs.
      if (sites.empty() || sites.back() != page.site) sites.push_back(page.site);
    }
    lines.pages = fmt::format("Connected: {} · {}", counted(pages.size(), "tab", "tabs"), joined(sites));
  }
  return lines;
}

void write_menu_texts(const AppState& state, TrayView& view) {
  const Status status = status_of(state);
  std::vector<native_engine::connections::ConnectionInfo> pages;
  // Without an engine the list stays empty, which gives the line for no tabs.
  if (state.engine) pages = state.engine->pages();
  MenuLines lines = menu_lines(status, pages);
  view.set_text("engine", std::move(lines.engine));
  view.set_text("audio", std::move(lines.audio));
  view.set_text("midi", std::move(lines.midi));
  view.set_text("pages", std::move(lines.pages));
}

void refresh_menu_texts(const AppState& state, TrayView& view) {
  while (true) {
    write_menu_texts(state, view);
    // The pause follows the pass, so two passes start 2 seconds plus one pass's own time apart.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

}  // namespace harmalux_app
