/*
 * Turns the bytes of a MIDI file into one list of channel messages. The tracks are first read one
 * after another into tick-stamped entries, tempo changes among them, then sorted by tick, and a
 * single walk over the result converts ticks to seconds. Tempo has to wait for that walk because a
 * change in one track governs the notes of all the others. A bad header or an overlong track gives
 * an error, while an event cut short only ends its own track.
 */
#pragma once
// A small Standard MIDI File reader for the bench tools: channel messages with their times in
// seconds, all tracks merged in time order.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace bench {

// The channel is 0 to 15 and the command keeps its place in the high nibble, such as 0x90. For
// messages with one data byte, data2 is 0.
struct MidiEvent {
  double seconds;
  int channel, command, data1, data2;
};

inline std::expected<std::vector<MidiEvent>, std::string> read_midi_file(std::span<const std::uint8_t> b) {
  std::size_t at = 0;
  // The readers below do not check bounds themselves, so this must hold before they are called.
  auto need = [&](std::size_t n) { return at + n <= b.size(); };
  auto u32 = [&] {
    std::uint32_t v = (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (b[at + 2] << 8) | b[at + 3];
    at += 4;
    return v;
  };
  auto u16 = [&] {
    auto v = static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
    at += 2;
    return v;
  };
  if (!need(14) || std::string(b.begin(), b.begin() + 4) != "MThd") return std::unexpected("not a MIDI file");
  at = 4;
  auto header = u32();
  if (header < 6 || !need(header)) return std::unexpected("a short MIDI header");
  u16();
  auto tracks = u16();
  auto division = u16();
  // Moves on by the declared length, so extra bytes in a header longer than 6 are skipped.
  at = 8 + header;
  if (division & 0x8000) return std::unexpected("SMPTE time division is not supported");

  struct Timed {
    std::uint64_t tick;
    std::size_t order;
    int kind;  // 0 tempo, 1 channel message
    std::uint32_t tempo;
    MidiEvent event;
  };
  std::vector<Timed> timed;
  for (int t = 0; t < tracks && need(8); ++t) {
    bool is_track = std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at) + 4) == "MTrk";
    at += 4;
    auto length = u32();
    if (!need(length)) return std::unexpected("a MIDI track runs past the end of the file");
    auto end = at + length;
    if (!is_track) {
      at = end;
      continue;
    }
    std::uint64_t tick = 0;
    int running = 0;
    // Seven bits per byte, high bit set while more follow: 0x81 0x48 gives 1 * 128 + 72 = 200.
    // Stops after four bytes or at the track's end.
    auto varlen = [&] {
      std::uint32_t v = 0;
      for (int k = 0; k < 4 && at < end; ++k) {
        auto c = b[at++];
        v = (v << 7) | (c & 0x7F);
        if (!(c & 0x80)) break;
      }
      return v;
    };
    while (at < end) {
      tick += varlen();
      if (at >= end) break;
      int status = b[at];
      // A byte below 0x80 is already data, so it is left unread and the last channel status
      // applies again.
      if (status & 0x80) ++at;
      else status = running;
      if (status == 0xFF) {
        if (at >= end) break;
        int type = b[at++];
        auto n = varlen();
        if (at + n > end) break;
        // Microseconds per quarter note, high byte first: 07 A1 20 is 500000, or 120 beats a
        // minute.
        if (type == 0x51 && n == 3)
          timed.push_back({tick, timed.size(), 0, static_cast<std::uint32_t>((b[at] << 16) | (b[at + 1] << 8) | b[at + 2]), {}});
        at += n;
        continue;
      }
      if (status == 0xF0 || status == 0xF7) {
        auto n = varlen();
        at = std::min<std::size_t>(end, at + n);
        continue;
      }
      if (status < 0x80) break;  // data without a running status
      running = status;
      int command = status & 0xF0;
      int size = command == 0xC0 || command == 0xD0 ? 1 : 2;
      if (at + static_cast<std::size_t>(size) > end) break;
      int d1 = b[at];
      int d2 = size == 2 ? b[at + 1] : 0;
      at += static_cast<std::size_t>(size);
      timed.push_back({tick, timed.size(), 1, 0, {0, status & 0x0F, command, d1, d2}});
    }
    // Whatever stopped the loop, the next track starts at the declared end.
    at = end;
  }
  // The stable sort keeps entries of equal tick in reading order, so a tempo in the first track
  // comes before later tracks' notes at that tick.
  std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.tick < b.tick; });
  std::vector<MidiEvent> events;
  double seconds = 0;
  std::uint64_t last_tick = 0;
  double seconds_per_tick = 0.5 / division;
  for (const auto& e : timed) {
    // Elapsed ticks are converted at the old tempo before a change takes effect. With 480 ticks
    // per quarter and a tempo of 250000 at tick 480, a note at tick 960 falls at 0.5 + 0.25 = 0.75
    // s.
    seconds += static_cast<double>(e.tick - last_tick) * seconds_per_tick;
    last_tick = e.tick;
    if (e.kind == 0) {
      seconds_per_tick = e.tempo / 1e6 / division;
      continue;
    }
    auto event = e.event;
    event.seconds = seconds;
    events.push_back(event);
  }
  return events;
}

}  // namespace bench
