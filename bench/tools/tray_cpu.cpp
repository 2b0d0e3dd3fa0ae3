// The processor time of the tray icon's animation and of the menu's status-line thread while the
// engine plays: the engine runs on the system's audio server, a held chord sounds through the
// built-in synth, and the real tray icon takes every drawing on the main loop.
// Usage (on a display with a session bus, e.g. the test services): tray_cpu [SECONDS]

#include <gtk/gtk.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app_state.h"
#include "app/identity.h"
#include "app/menu_lines.h"
#include "app/tray_animator.h"
#include "app/tray_menu.h"
#include "engine/state/engine.h"

namespace {

using namespace std::chrono_literals;

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

clockid_t clock_of(std::thread& thread) {
  clockid_t clock{};
  pthread_getcpuclockid(thread.native_handle(), &clock);
  return clock;
}

// Counts the drawings on their way to the icon.
class CountingView final : public harmalux_app::TrayView {
 public:
  explicit CountingView(harmalux_app::TrayView& inner) : inner_(inner) {}
  bool found() const override { return inner_.found(); }
  void set_text(std::string item, std::string text) override { inner_.set_text(std::move(item), std::move(text)); }
  void set_tooltip(std::string text) override { inner_.set_tooltip(std::move(text)); }
  void set_picture(native_engine::platform::RgbaImage picture) override {
    ++pictures;
    inner_.set_picture(std::move(picture));
  }
  std::atomic<int> pictures{0};

 private:
  harmalux_app::TrayView& inner_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "tray_cpu: no display\n");
    return 1;
  }
  // Owned by this thread throughout, as the application's run owns it: work posted from the other
  // threads then always waits for this loop instead of running where it was posted.
  g_main_context_acquire(nullptr);
  native_engine::settings::EngineConfig config;
  config.frames = 256;
  config.port = 47996;
  auto engine = native_engine::state::Engine::start(config);

  static harmalux_app::AppState state;
  state.engine = engine.shared;
  const auto context = *harmalux_app::build_context();
  auto art = harmalux_app::TrayArt::load();
  if (!art) {
    std::fprintf(stderr, "tray_cpu: the tray's pictures do not decode\n");
    return 1;
  }
  auto tray = harmalux_app::make_tray(context, state, art->full, {}, nullptr);
  if (!tray) {
    std::fprintf(stderr, "tray_cpu: %s\n", tray.error().c_str());
    return 1;
  }
  static harmalux_app::TraySlot slot{tray->get()};
  static harmalux_app::PostedTray posted{slot};
  static CountingView view{posted};

  const auto until_open = std::chrono::steady_clock::now() + 10s;
  while (engine.shared->output_info().sample_rate == 0 && std::chrono::steady_clock::now() < until_open) {
    std::this_thread::sleep_for(50ms);
  }
  for (const std::uint8_t note : {48, 55, 60, 64}) {
    (void)engine.shared->command({native_engine::synth::Command::NoteOn{note, 90}});
  }

  const std::string title = harmalux_app::window_title(context);
  std::thread animator([title, art = std::move(*art)]() mutable { harmalux_app::animate_tray(state, view, std::move(art), title); });
  std::thread lines([] { harmalux_app::refresh_menu_texts(state, view); });

  // A second to settle, then the measured span; the main loop applies the drawings meanwhile.
  const auto pump = [](std::chrono::duration<double> span) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(static_cast<guint>(span.count() * 1000), [](gpointer data) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
  };
  pump(1s);
  const clockid_t animator_clock = clock_of(animator);
  const clockid_t lines_clock = clock_of(lines);
  const double animator_start = cpu_seconds(animator_clock);
  const double lines_start = cpu_seconds(lines_clock);
  const double main_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const int pictures_start = view.pictures.load();
  const auto wall_start = std::chrono::steady_clock::now();
  // Notes are held; they are struck again every few seconds so the output never falls silent.
  for (double left = seconds; left > 0; left -= 4) {
    pump(std::chrono::duration<double>(std::min(left, 4.0)));
    for (const std::uint8_t note : {48, 55, 60, 64}) {
      (void)engine.shared->command({native_engine::synth::Command::NoteOn{note, 90}});
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double animator_cpu = cpu_seconds(animator_clock) - animator_start;
  const double lines_cpu = cpu_seconds(lines_clock) - lines_start;
  const double main_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - main_start;
  float peak = 0;
  {
    const std::scoped_lock lock(state.levels.lock);
    peak = std::max(state.levels.reading.peak_left, state.levels.reading.peak_right);
  }
  std::printf("over %.1f s of sound (last output peak %.3f, %d drawings):\n", wall, peak,
              view.pictures.load() - pictures_start);
  std::printf("  icon animation + status lines: %.3f %% of one core (animation %.3f %%, status lines %.3f %%)\n",
              100 * (animator_cpu + lines_cpu) / wall, 100 * animator_cpu / wall, 100 * lines_cpu / wall);
  std::printf("  main thread applying drawings and texts to the tray: %.3f %% of one core\n", 100 * main_cpu / wall);
  std::fflush(stdout);
  // The app's threads run until the process ends.
  std::_Exit(0);
}
