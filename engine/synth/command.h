#pragma once
// The real-time command record: plain values only, so it crosses the command ring by value and is
// applied without touching the heap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>

#include "engine/effects/eq_band.h"
#include "engine/effects/insert_catalog.h"

namespace native_engine::synth {

// Where an insert retune goes.
struct InsertTarget {
  struct Lane {
    std::uint16_t index = 0;
  };
  struct Bus {
    std::uint16_t index = 0;
  };
  struct Master {};

  std::variant<Lane, Bus, Master> kind{Master{}};
};

struct Command {
  struct NoteOn {
    std::uint8_t note = 0;
    std::uint8_t velocity = 0;
  };
  struct NoteOff {
    std::uint8_t note = 0;
  };
  struct SetPreset {
    std::size_t index = 0;
  };
  struct SetVolume {
    float volume = 0.0f;
  };
  struct AllNotesOff {};
  struct SetMidiThrough {
    bool on = true;
  };
  struct UseGm {
    std::uint16_t bank = 0;  // 0 or 128
    std::uint8_t program = 0;
  };
  struct Play {
    double from = 0.0;  // seconds
  };
  struct Stop {};
  struct SetMasterLevel {
    float level = 1.0f;
  };
  // The commands below address lanes, buses and inserts by position in one player: `player` names
  // the build it was meant for, and another player drops it (it was built with the value already).
  struct SetLaneMix {
    std::uint16_t lane = 0;
    float gain = 1.0f;
    float pan = 0.0f;
    bool mute = false;
    bool solo = false;
    std::uint64_t player = 0;
  };
  struct SetLaneSend {
    std::uint16_t lane = 0;
    std::uint16_t send = 0;  // bus index
    float level = 0.0f;
    std::uint64_t player = 0;
  };
  struct SetBusReturn {
    std::uint16_t bus = 0;
    float level = 0.0f;
    std::uint64_t player = 0;
  };
  struct RetuneInsert {
    InsertTarget target;
    std::uint16_t insert = 0;  // position in the target's effect chain
    effects::InsertParams params{};
    std::array<effects::EqBand, effects::MAX_EQ_BANDS> bands{};
    std::uint8_t band_count = 0;
    bool enabled = true;
    std::uint64_t player = 0;
  };
  struct SetLiveLane {
    std::optional<std::uint16_t> lane;
    std::uint64_t player = 0;
  };
  struct SetMonitorLane {
    std::optional<std::uint16_t> lane;
    std::uint64_t player = 0;
  };

  std::variant<NoteOn, NoteOff, SetPreset, SetVolume, AllNotesOff, SetMidiThrough, UseGm, Play, Stop,
               SetMasterLevel, SetLaneMix, SetLaneSend, SetBusReturn, RetuneInsert,
               SetLiveLane, SetMonitorLane>
      kind;
};

static_assert(std::is_trivially_copyable_v<Command>, "commands cross the ring by plain copy");

}  // namespace native_engine::synth
