#include "engine/sf/sf3.h"

#include <fmt/format.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include "base/utf8.h"

namespace native_engine::sf3 {

namespace {

constexpr std::uint16_t compressed_flag = 0x10;
constexpr std::size_t header_size = 46;
constexpr std::size_t zero_points_after_sample = 46;

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

void append_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The identifier as UTF-8 with invalid sequences replaced.
std::string readable_id(std::span<const std::uint8_t> id) {
  return harmalux::utf8::lossy(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

std::string vorbis_failure(int code) {
  switch (code) {
    case OV_EREAD: return "a read from the stream failed";
    case OV_ENOTVORBIS: return "the stream does not contain Vorbis data";
    case OV_EVERSION: return "the Vorbis version is not supported";
    case OV_EBADHEADER: return "a Vorbis header is invalid";
    case OV_EFAULT: return "the decoder met an internal fault";
    case OV_HOLE: return "the stream has a gap in its data";
    case OV_EBADLINK: return "the stream has an invalid link";
    case OV_EINVAL: return "the stream headers could not be read";
    default: return fmt::format("decoder error {}", code);
  }
}

// libvorbisfile reads the stream through these callbacks from memory.
struct MemoryStream {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

std::size_t stream_read(void* out, std::size_t size, std::size_t count, void* source) {
  auto* s = static_cast<MemoryStream*>(source);
  if (size == 0) return 0;
  auto n = std::min(count, (s->bytes.size() - s->position) / size);
  std::memcpy(out, s->bytes.data() + s->position, n * size);
  s->position += n * size;
  return n;
}


// The largest number of 16-bit points whose "smpl" chunk still fits a RIFF file beside the other
// lists; a stream that decodes to more is refused before memory runs out.
std::size_t point_limit(std::size_t other_bytes) {
  constexpr std::uint64_t riff_max = std::numeric_limits<std::uint32_t>::max();
  // RIFF header, "sfbk", three list headers and the "smpl" header.
  constexpr std::uint64_t framing = 12 + 3 * 12 + 8;
  if (other_bytes + framing >= riff_max) return 0;
  return static_cast<std::size_t>((riff_max - framing - other_bytes) / 2);
}

const char* const too_large = "The SoundFont's samples decode to more than an SF2 file can hold";

std::int16_t to_point(float value) {
  // Vorbis' own 16-bit conversion: round to nearest, then clip.
  long v = std::lrintf(value * 32768.0f);
  return static_cast<std::int16_t>(std::clamp<long>(v, -32768, 32767));
}

// The frame count that an Ogg Vorbis stream declares: the granule position of its last page.
// None when no page carries one.
std::optional<std::uint64_t> declared_frames(std::span<const std::uint8_t> stream) {
  for (std::size_t at = stream.size() >= 27 ? stream.size() - 27 + 1 : 0; at-- > 0;) {
    if (std::memcmp(stream.data() + at, "OggS", 4) != 0 || stream[at + 4] != 0) continue;
    std::uint64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = (granule << 8) | stream[at + 6 + static_cast<std::size_t>(i)];
    if (granule == ~std::uint64_t{0}) continue;  // a page on which no packet ends
    return granule;
  }
  return std::nullopt;
}

// The most frames a Vorbis stream of this size can decode to: a packet gives at most half of the
// largest block (4096 frames) and takes at least one byte. A declared length above it is a lie, and
// trusting it would size the converted file by the lie (a 4 KB upload asking for gigabytes).
std::uint64_t most_frames(std::span<const std::uint8_t> stream) { return 4096 * std::uint64_t{stream.size()}; }

// Decodes the first channel of one Ogg Vorbis stream. Each point goes to put(index, value) while
// index < room; returns the number of frames the stream holds, counting at most room + 1.
template <typename Put>
std::expected<std::size_t, std::string> decode(std::span<const std::uint8_t> stream, std::size_t room, Put put) {
  MemoryStream source{stream};
  OggVorbis_File file;
  // Read front to back as an unseekable stream: only the headers are needed to begin decoding.
  ov_callbacks callbacks{stream_read, nullptr, nullptr, nullptr};
  if (int code = ov_open_callbacks(&source, &file, nullptr, 0, callbacks); code < 0)
    return std::unexpected(fmt::format("Not an Ogg Vorbis sample: {}", vorbis_failure(code)));
  std::expected<std::size_t, std::string> result = 0;
  std::size_t frames = 0;
  for (;;) {
    float** pcm = nullptr;
    int section = 0;
    long got = ov_read_float(&file, &pcm, 4096, &section);
    if (got == 0) break;
    if (got < 0) {
      result = std::unexpected(fmt::format("A sample does not decode: {}", vorbis_failure(static_cast<int>(got))));
      break;
    }
    for (long f = 0; f < got && frames + static_cast<std::size_t>(f) < room; ++f)
      put(frames + static_cast<std::size_t>(f), to_point(pcm[0][f]));
    frames += static_cast<std::size_t>(got);
    if (frames > room) break;
  }
  ov_clear(&file);
  if (!result) return result;
  return std::min(frames, room + 1);
}

struct List {
  std::vector<Chunk> sub_chunks;
};

}  // namespace

std::expected<std::vector<Chunk>, std::string> chunks(std::span<const std::uint8_t> bytes) {
  std::vector<Chunk> list;
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    auto id = bytes.subspan(at, 4);
    std::uint64_t size = read_u32(bytes, at + 4);
    if (8 + size > bytes.size() - at)
      return std::unexpected(fmt::format("The {} chunk runs past the end of the file", readable_id(id)));
    list.push_back({std::string(id.begin(), id.end()), bytes.subspan(at + 8, static_cast<std::size_t>(size))});
    at += 8 + static_cast<std::size_t>(size);
    // Some writers leave out the pad byte after an odd chunk (MuseScore's banks do); a pad is
    // always zero, so a non-zero byte there begins the next chunk.
    if (size % 2 == 1) {
      if (at >= bytes.size()) break;
      if (bytes[at] == 0) ++at;
    }
  }
  return list;
}

void write_chunk(Bytes& out, std::string_view id, std::span<const std::uint8_t> data) {
  out.insert(out.end(), id.begin(), id.end());
  append_u32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() % 2 == 1) out.push_back(0);
}

void write_list(Bytes& out, std::string_view type, std::span<const std::uint8_t> body) {
  out.insert(out.end(), {'L', 'I', 'S', 'T'});
  append_u32(out, static_cast<std::uint32_t>(4 + body.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 == 1) out.push_back(0);
}

std::expected<std::optional<Bytes>, std::string> convert_or_none(std::span<const std::uint8_t> bytes) {
  auto is = [&](std::size_t at, const char* code) { return std::memcmp(bytes.data() + at, code, 4) == 0; };
  if (bytes.size() < 12 || !is(0, "RIFF") || !is(8, "sfbk")) return std::unexpected(std::string(NOT_A_SOUNDFONT));
  auto top = chunks(bytes.subspan(12));
  if (!top) return std::unexpected(top.error());

  std::optional<List> info, pdta;
  std::span<const std::uint8_t> smpl;
  bool has_smpl = false;
  for (const auto& chunk : *top) {
    if (chunk.id != "LIST") continue;
    if (chunk.data.size() < 4) return std::unexpected("A LIST chunk without a type");
    auto type = std::string(chunk.data.begin(), chunk.data.begin() + 4);
    auto subs = chunks(chunk.data.subspan(4));
    if (!subs) return std::unexpected(subs.error());
    if (type == "INFO") info = List{std::move(*subs)};
    else if (type == "pdta") pdta = List{std::move(*subs)};
    else if (type == "sdta") {
      auto found = std::find_if(subs->begin(), subs->end(), [](const Chunk& c) { return c.id == "smpl"; });
      has_smpl = found != subs->end();
      smpl = has_smpl ? found->data : std::span<const std::uint8_t>{};
    }
  }
  if (!info || !pdta || !has_smpl) return std::unexpected("The SoundFont misses its INFO, sample or preset data");
  auto shdr_chunk = std::find_if(pdta->sub_chunks.begin(), pdta->sub_chunks.end(),
                                 [](const Chunk& c) { return c.id == "shdr"; });
  if (shdr_chunk == pdta->sub_chunks.end()) return std::unexpected("The SoundFont has no sample headers");
  auto shdr = shdr_chunk->data;
  auto n = shdr.size() / header_size;
  auto type_of = [&](std::size_t i) {
    auto at = i * header_size + 44;
    return static_cast<std::uint16_t>(shdr[at] | (shdr[at + 1] << 8));
  };
  bool any_compressed = false;
  for (std::size_t i = 0; i < n; ++i) any_compressed = any_compressed || (type_of(i) & compressed_flag) != 0;
  if (!any_compressed) return std::optional<Bytes>{};

  std::size_t other_bytes = 0;
  for (const auto& c : info->sub_chunks) other_bytes += 8 + c.data.size() + c.data.size() % 2;
  for (const auto& c : pdta->sub_chunks) other_bytes += 8 + c.data.size() + c.data.size() % 2;
  auto limit = point_limit(other_bytes);

  // First the layout: where each sample's points go. A compressed stream's length is the one it
  // declares, so a bank that would not fit is refused before anything is decoded.
  struct Placement {
    std::size_t base = 0;
    std::size_t length = 0;  // points the sample may fill
    bool compressed = false;
    std::span<const std::uint8_t> data;
  };
  const std::size_t count = n >= 2 ? n - 1 : 0;
  std::vector<Placement> places(count);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto at = i * header_size;
    auto start = read_u32(shdr, at + 20);
    auto end = read_u32(shdr, at + 24);
    auto& place = places[i];
    auto outside = [&] { return std::unexpected(fmt::format("Sample {} lies outside the sample data", i)); };
    place.compressed = (type_of(i) & compressed_flag) != 0;
    if (place.compressed) {
      if (end < start || end > smpl.size()) return outside();
      place.data = smpl.subspan(start, end - start);
      auto frames = declared_frames(place.data);
      if (!frames || *frames > most_frames(place.data)) {
        // No length on any page, or one its bytes could never decode to: count the stream by
        // decoding it, within what is left.
        auto room = total > limit ? 0 : limit - total;
        auto counted = decode(place.data, room, [](std::size_t, std::int16_t) {});
        if (!counted) return std::unexpected(counted.error());
        frames = *counted;
      }
      place.length = static_cast<std::size_t>(std::min<std::uint64_t>(*frames, limit + std::uint64_t{1}));
    } else {
      if (end < start || 2 * static_cast<std::uint64_t>(end) > smpl.size()) return outside();
      place.data = smpl.subspan(2 * std::size_t{start}, 2 * std::size_t{end - start});
      place.length = end - start;
    }
    place.base = static_cast<std::size_t>(total);
    total += place.length + zero_points_after_sample;
    if (total > limit) return std::unexpected(too_large);
  }

  static constexpr std::uint8_t version_2_04[] = {2, 0, 4, 0};
  Bytes info_body;
  for (const auto& c : info->sub_chunks) {
    if (c.id == "ifil") write_chunk(info_body, "ifil", version_2_04);
    else write_chunk(info_body, c.id, c.data);
  }
  auto list_bytes = [](std::size_t body) { return 12 + body + body % 2; };
  const std::size_t smpl_bytes = static_cast<std::size_t>(total) * 2;
  std::size_t pdta_bytes = 4;
  for (const auto& c : pdta->sub_chunks) pdta_bytes += 8 + c.data.size() + c.data.size() % 2;
  const std::size_t form_size = 4 + list_bytes(info_body.size()) + list_bytes(8 + smpl_bytes) + 8 + pdta_bytes;

  // The file is made once at its full size; the samples are decoded straight into it.
  Bytes file;
  file.reserve(8 + form_size);
  file.insert(file.end(), {'R', 'I', 'F', 'F'});
  append_u32(file, static_cast<std::uint32_t>(form_size));
  file.insert(file.end(), {'s', 'f', 'b', 'k'});
  write_list(file, "INFO", info_body);
  file.insert(file.end(), {'L', 'I', 'S', 'T'});
  append_u32(file, static_cast<std::uint32_t>(4 + 8 + smpl_bytes));
  file.insert(file.end(), {'s', 'd', 't', 'a', 's', 'm', 'p', 'l'});
  append_u32(file, static_cast<std::uint32_t>(smpl_bytes));
  const std::size_t points_at = file.size();
  file.resize(points_at + smpl_bytes);

  // Streams are independent: decode them on every core. Plain samples are copied as they stand.
  std::vector<std::size_t> filled(count, 0);
  std::vector<std::optional<std::string>> failures(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
      auto& place = places[i];
      std::uint8_t* out = file.data() + points_at + 2 * place.base;
      if (!place.compressed) {
        std::memcpy(out, place.data.data(), place.data.size());
        filled[i] = place.length;
        continue;
      }
      auto decoded = decode(place.data, place.length, [out](std::size_t k, std::int16_t v) {
        out[2 * k] = static_cast<std::uint8_t>(v);
        out[2 * k + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
      });
      if (!decoded) {
        failures[i] = decoded.error();
        failed = true;
      } else {
        filled[i] = std::min(*decoded, place.length);
      }
    }
  };
  const std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), count);
  std::vector<std::jthread> workers;
  for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  workers.clear();
  for (const auto& failure : failures)
    if (failure) return std::unexpected(*failure);

  Bytes headers(shdr.begin(), shdr.end());
  for (std::size_t i = 0; i < count; ++i) {
    auto at = i * header_size;
    const auto& place = places[i];
    auto start = read_u32(shdr, at + 20);
    auto base = static_cast<std::uint64_t>(place.base);
    auto new_end = base + filled[i];
    auto moved = [&](std::uint32_t loop) {
      // Loops of plain samples are counted from the sample's start; before it, they begin there.
      std::uint64_t offset = place.compressed ? loop : static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                           static_cast<std::int64_t>(loop) - start, 0));
      return static_cast<std::uint32_t>(std::min(base + offset, new_end));
    };
    auto loop_start = moved(read_u32(shdr, at + 28));
    auto loop_end = moved(read_u32(shdr, at + 32));
    put_u32(headers, at + 20, static_cast<std::uint32_t>(base));
    put_u32(headers, at + 24, static_cast<std::uint32_t>(new_end));
    put_u32(headers, at + 28, loop_start);
    put_u32(headers, at + 32, loop_end);
    auto cleared = static_cast<std::uint16_t>(type_of(i) & ~compressed_flag);
    headers[at + 44] = static_cast<std::uint8_t>(cleared);
    headers[at + 45] = static_cast<std::uint8_t>(cleared >> 8);
  }
  Bytes pdta_body;
  pdta_body.reserve(pdta_bytes - 4);
  for (const auto& c : pdta->sub_chunks) {
    if (c.id == "shdr") write_chunk(pdta_body, "shdr", headers);
    else write_chunk(pdta_body, c.id, c.data);
  }
  write_list(file, "pdta", pdta_body);
  return std::optional<Bytes>{std::move(file)};
}

}  // namespace native_engine::sf3
