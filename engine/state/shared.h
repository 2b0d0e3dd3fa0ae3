#pragma once
// The engine-wide state that everything outside the real-time path works on: guarded member by
// member (a mutex or an atomic each), never as a whole. Its members are its own: the server and
// the app shell use its calls, each of which takes by itself the locks it needs.
//
// Lock order: `project` before `updates`, `routing`, `commands`, `plugin_controls` and
// `plugin_states`; `updates` before `plugin_controls`, and that before `plugin_states`; `monitors`
// before `last_note`; every other lock alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/spsc_ring.h"
#include "engine/audio/audio_state.h"
#include "engine/audio/engine_info.h"
#include "engine/audio/host_request.h"
#include "engine/audio/sound_source.h"
#include "engine/connections/connections.h"
#include "engine/input/heard_clock.h"
#include "engine/input/input_hub.h"
#include "engine/jobs/job_board.h"
#include "engine/jobs/job_course.h"
#include "engine/jobs/job_ticket.h"
#include "engine/media/media_library.h"
#include "engine/meter/output_meter.h"
#include "engine/midi/midi_access.h"
#include "engine/midi/monitor_queue.h"
#include "engine/midi/virtual_keyboard.h"
#include "engine/plugins/native_plugin.h"
#include "engine/project/project_player.h"
#include "engine/project/project_update.h"
#include "engine/protocol/client_message.h"
#include "engine/protocol/server_message.h"
#include "engine/sf/soundfont_install.h"
#include "engine/synth/command.h"

namespace native_engine::state {

using input::Guarded;
struct Engine;
namespace testing {
struct SharedProbe;
}

inline constexpr std::string_view BUSY = "The engine is busy; try again";
using Revision = std::shared_ptr<std::atomic<std::uint64_t>>;

// The live-playing settings and the SoundFont state that "hello" reports.
struct Settings {
  struct Synth {};
  struct Gm {
    std::uint8_t program = 0;
    std::uint16_t bank = 0;  // 0 or 128
  };

  protocol::SoundFontInfo sound_font;
  std::size_t preset = 0;
  float volume = 0.8f;
  std::variant<Synth, Gm> instrument{Synth{}};
  bool midi_through = true;
};

// The last note heard, for the status window.
struct LastNote {
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  std::string source;  // "Harmalux" for a page, else the MIDI port's name
};

using PluginControls = std::map<std::string, std::shared_ptr<plugins::PluginControl>>;
using WindowOpener = std::function<void(std::shared_ptr<plugins::PluginControl>, std::string)>;
// An error text, or whether the project player must be rebuilt.
using Answer = std::expected<bool, std::string>;
// Nothing, or an error text.
using Outcome = std::expected<void, std::string>;
using PlayerBuilder = std::function<project::ProjectPlayer(const project::ProjectSpec&, const media::MediaLibrary&,
                                                           const synth::SharedSoundFont&, std::uint32_t,
                                                           const project::Routing&)>;

// What Shared is built from: the handles start-up made and shares with its threads.
struct SharedParts {
  std::shared_ptr<audio::LockedAudioState> audio;
  harmalux::RingProducer<synth::Command> commands;
  audio::HostRequestSender host_requests;
  std::shared_ptr<audio::LockedEngineInfo> engine_info;
  std::shared_ptr<midi::InputNames> midi_inputs;
  std::shared_ptr<midi::MidiAccess> midi_access;
  std::shared_ptr<midi::MonitorQueues> monitors;
  Revision revision;
  std::vector<std::string> origins;
  harmalux::RingProducer<project::ProjectUpdate> updates;
  std::shared_ptr<input::InputHub> input;
  std::shared_ptr<input::HeardClock> heard;
  std::shared_ptr<audio::SoundSource> sound;
  midi::VirtualKeyboard keyboard;
  std::shared_ptr<meter::OutputMeter> meter;
};

class Shared : public std::enable_shared_from_this<Shared> {
 public:
  explicit Shared(SharedParts parts);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Pushes one real-time command; "The engine is busy; try again" on a full ring.
  Outcome command(const synth::Command& command);
  Outcome host(audio::HostRequest request);
  // Queues a message for every page.
  void notify(protocol::ServerMessage message);
  void saw_note(std::uint8_t note, std::uint8_t velocity, std::string_view source);
  std::expected<std::shared_ptr<plugins::PluginControl>, std::string> plugin_control(std::string_view key);
  protocol::ServerMessage hello();
  // The SoundFont's state as the installer reports it; every page hears of it.
  void set_sound_font(protocol::SoundFontInfo info);

  // What the app shell shows of the engine; each call takes, by itself, the locks it needs.
  struct InputView {
    std::optional<std::string> device;  // the open input's, none while closed
    bool recording = false;
    bool testing = false;
    std::vector<std::string> devices;
    std::optional<std::string> preferred;
  };
  audio::EngineInfo output_info() const;
  // Status lines: the open MIDI inputs' names, then the waiting and the busy ones.
  std::vector<std::string> midi_input_lines() const;
  void rescan_midi();
  InputView input_view() const;
  // The status window's own input peak since it last asked.
  float take_input_peak();
  std::vector<plugins::PluginInfo> plugin_list() const;
  // The stored project's lane count; none without a project.
  std::optional<std::size_t> project_lanes() const;
  std::optional<LastNote> last_heard_note() const;
  std::uint64_t notes_count() const { return notes_heard.load(); }
  midi::VirtualMidiStatus keyboard_status() const { return keyboard.status(); }
  // The output's levels since the last look (see `meter::OutputMeter::look`).
  meter::Levels output_levels(std::uint32_t sample_rate, std::size_t band_count) {
    return meter->look(sample_rate, band_count);
  }
  std::vector<jobs::JobStatus> job_list() const { return jobs.list(); }
  std::optional<std::string> job_link(std::string_view id, bool download) const { return jobs.link_of(id, download); }
  // The pages connected now.
  std::vector<connections::ConnectionInfo> pages() const { return connections.list(); }
  // Installed once by the app shell: "openPluginWindow" then opens editor windows through it.
  void set_window_opener(WindowOpener opener);

  // What the server reads and hands over; each call takes, by itself, the locks it needs.
  const std::vector<std::string>& allowed_origins() const { return origins; }
  // Raised whenever something "hello" reports may have changed.
  std::uint64_t current_revision() const { return revision->load(); }
  // The messages queued for every page since the last call.
  std::vector<protocol::ServerMessage> take_outbox();
  // The input peak that "stats" reports, since it last asked.
  float take_stats_peak();
  // A page's entry in the list of connections; it stays listed while the handle lives.
  connections::ConnectionHandle open_page(std::string_view origin, std::string_view user_agent) {
    return connections.open(origin, user_agent);
  }
  void claim_midi(std::uint64_t page, bool on) { midi_access->claim(page, on); }
  // The page that owns the project; 0 while none does.
  std::uint64_t owning_page() const { return project_owner.load(); }
  // The page becomes the owner; an earlier owner hears that the project was taken.
  void take_project(std::uint64_t page);
  // Whether the page owned the project; it owns it no more.
  bool release_project(std::uint64_t page);
  // A clip upload: its key is listed as loading until its decoded audio (or failure) arrives.
  void begin_clip(const std::string& key);
  void finish_clip(const std::string& key, std::expected<media::ClipAudio, std::string> audio);
  // An uploaded SoundFont goes to the installer, which reports how it went.
  void upload_sound_font(std::vector<std::uint8_t> bytes);
  // Hands on up to `per_port` events of each open MIDI input, port by port, each in arrival order
  // with its time on the project's clock; answers how many it took. `each` runs under `monitors`:
  // it may note a heard note, nothing slow.
  using MidiSink =
      std::function<void(const std::string& port, std::span<const std::uint8_t> bytes, std::optional<double> at)>;
  std::size_t take_midi(std::size_t per_port, const MidiSink& each);
  // Counts the MIDI events put into any input's queue, for a forwarder that sleeps while none come.
  std::atomic<std::uint32_t>& midi_arrivals() { return monitors->arrivals; }

  // Applies one page request. Blocks the calling thread for the arms that `blocks` names.
  Answer handle(protocol::ClientMessage message);

  // Output and input device control.
  Outcome restart(std::optional<std::string> device, std::optional<std::uint32_t> frames);
  Outcome choose_output(std::optional<std::string> device);
  Outcome reopen_output();
  void set_preferred_input(std::optional<std::string> device);
  void follow_default_input(std::string device);

  // Audio input shared between pages: a page's hold, and the "openInput" and "closeInput" arms.
  Outcome input_request(std::uint64_t id, std::optional<std::optional<std::string>> open);
  void release_input(std::uint64_t id);
  Outcome open_input(std::optional<std::string> device);
  Outcome close_input();
  // Recording: a take for a lane, and its end. Stopping waits 30 ms for the last captured input.
  Outcome record_start(const std::string& lane, bool free);
  void stop_recording();
  // Removes a finished take and gives it as a whole "TAKE" frame; none when no take has that id.
  std::optional<std::vector<std::uint8_t>> take_file(const std::string& id);
  // The status window's input test keeps the input open without a page holding it.
  Outcome test_input(bool on);

  // Builds the stored project off the audio thread and hands it to the output callback; requests
  // that arrive meanwhile cause exactly one further build. Call on a thread that may block.
  void rebuild_project();

  // Runs one accepted job to its end and tells every page how it ended. Blocks.
  void run_job(jobs::JobTicket ticket);
  // Runs an accepted job on a thread of its own: a job may wait minutes on its site, and never
  // holds a thread that pages' requests, rebuilds, uploads and clean-ups need.
  void start_job(jobs::JobTicket ticket);

 private:
  // Start-up fills in what it finds after the state exists: the plugin list and the installer.
  friend struct Engine;
  // Tests set up and read what no user of the state needs (tests/engine/state/shared_probe.h).
  friend struct testing::SharedProbe;

  // Members, in the order they are dropped.
  std::shared_ptr<audio::LockedAudioState> audio;
  Guarded<harmalux::RingProducer<synth::Command>> commands;
  Guarded<audio::HostRequestSender> host_requests;
  std::shared_ptr<audio::LockedEngineInfo> engine_info;
  std::shared_ptr<midi::InputNames> midi_inputs;
  std::shared_ptr<midi::MidiAccess> midi_access;
  std::shared_ptr<midi::MonitorQueues> monitors;
  Guarded<Settings> settings;
  Revision revision;
  std::vector<std::string> origins;
  std::shared_ptr<media::MediaLibrary> media = std::make_shared<media::MediaLibrary>();
  Guarded<std::optional<project::ProjectSpec>> project;
  Guarded<harmalux::RingProducer<project::ProjectUpdate>> updates;
  Guarded<project::Routing> routing;
  std::shared_ptr<input::InputHub> input;
  std::shared_ptr<input::HeardClock> heard;
  std::shared_ptr<audio::SoundSource> sound;
  Guarded<std::vector<protocol::ServerMessage>> outbox;
  Guarded<std::map<std::string, std::vector<std::uint8_t>>> takes;
  midi::VirtualKeyboard keyboard;
  Guarded<std::vector<plugins::PluginInfo>> plugins;
  Guarded<PluginControls> plugin_controls;
  Guarded<std::map<std::string, std::string>> plugin_states;
  Guarded<WindowOpener> window_opener;  // empty until the app shell installs one
  Guarded<std::optional<LastNote>> last_note;
  std::shared_ptr<meter::OutputMeter> meter;
  jobs::JobBoard jobs;
  // Installs uploaded SoundFonts; set once by start-up before any page connects.
  std::shared_ptr<sf::Installer> soundfonts;
  connections::Connections connections;

  std::atomic<std::uint64_t> project_owner{0};
  std::atomic<std::uint64_t> project_generation{0};
  std::atomic<std::uint64_t> missing_clips{0};
  std::atomic<std::uint64_t> take_count{0};
  std::atomic<std::uint64_t> notes_heard{0};
  std::atomic<bool> rebuilding{false};
  std::atomic<bool> rebuild_requested{false};
  // Raised (under `project`) whenever the stored project's lanes and buses may have changed; the
  // value a build copied it at is kept once its player is on the ring.
  std::atomic<std::uint64_t> stored_shape{0};
  std::atomic<std::uint64_t> player_shape{0};
  // The build of the last player handed to the output callback, which position-addressed commands
  // name.
  std::atomic<std::uint64_t> installed_build{0};

  // How a rebuild makes its player (the project player's own build unless a test says otherwise),
  // and how long it waits before it tries a full update ring again.
  PlayerBuilder build_player;
  std::chrono::milliseconds rebuild_retry{100};
  // How a job runs (by its kind unless a test says otherwise).
  jobs::JobRunner job_runner;

  void bump_revision();
  Answer set_project(project::ProjectSpec project);
  Answer set_mix(protocol::ClientMessage::SetMix mix);
  // Applies one insert list of "setMix" to the stored list; `project` is held by the caller.
  // Plugin states to restore are collected in `restores` and applied after the lock is released.
  struct Restore {
    std::string key;
    std::shared_ptr<plugins::PluginControl> control;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // No target: write the values, send nothing and answer that a rebuild is needed.
  Answer set_inserts(const std::optional<synth::InsertTarget>& target, std::vector<effects::InsertSpec>& stored,
                     std::vector<effects::InsertSpec> incoming, std::vector<Restore>& restores);
  Answer set_lane_route(const std::optional<std::string>& lane, bool live);
  Answer clear_project();
  Answer scan_plugins();
  Answer plugin_params(const std::string& key);
  Answer plugin_state(const std::string& key);
  Answer open_plugin_window(const std::string& key, const std::string& title);
  // Under `project`: the restore an insert's state asks for, unless it is known to be in the plugin.
  std::optional<Restore> restore_of(const effects::InsertSpec& insert);
  void apply_restores(std::vector<Restore> restores);
  // One pass of the rebuild loop: build the stored project once and hand it over.
  void build_once();
  // Under `project`: whether the player that plays is built from the stored project's lanes and
  // buses, with no build running or waiting, so that indexed commands reach the lanes meant.
  bool player_matches_stored() const {
    return !rebuilding.load() && !rebuild_requested.load() && player_shape.load() == stored_shape.load();
  }
  jobs::JobEnd run_by_kind(jobs::JobReporter& reporter, const jobs::JobTicket& job);
};

// Moves the input captured so far into the take in progress.
void drain_take(input::InputHub& hub, const input::HeardClock& clock);

// Whether handling the message may wait on something slow (a plugin scan, the main thread).
bool blocks(const protocol::ClientMessage& message);

}  // namespace native_engine::state
