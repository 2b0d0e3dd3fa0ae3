#include "engine/sf/sf3.h"

#include <fmt/format.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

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

// Appends the first channel of one Ogg Vorbis stream to out.
std::expected<void, std::string> decode(std::span<const std::uint8_t> stream, std::vector<std::int16_t>& out,
                                        std::size_t limit) {
  MemoryStream source{stream};
  OggVorbis_File file;
  // Read front to back as an unseekable stream: only the headers are needed to begin decoding.
  ov_callbacks callbacks{stream_read, nullptr, nullptr, nullptr};
  if (int code = ov_open_callbacks(&source, &file, nullptr, 0, callbacks); code < 0)
    return std::unexpected(fmt::format("Not an Ogg Vorbis sample: {}", vorbis_failure(code)));
  auto* info = ov_info(&file, -1);
  std::size_t channels = info && info->channels > 0 ? static_cast<std::size_t>(info->channels) : 1;
  std::vector<char> buffer(4096 * channels * 2 > 65536 ? 4096 * channels * 2 : 65536);
  std::expected<void, std::string> result;
  std::size_t pending = 0;  // bytes of an incomplete frame carried to the next read
  for (;;) {
    int section = 0;
    long got = ov_read(&file, buffer.data() + pending, static_cast<int>(buffer.size() - pending), 0, 2, 1,
                       &section);
    if (got == 0) break;
    if (got < 0) {
      result = std::unexpected(fmt::format("A sample does not decode: {}", vorbis_failure(static_cast<int>(got))));
      break;
    }
    auto have = pending + static_cast<std::size_t>(got);
    auto frame = channels * 2;
    auto frames = have / frame;
    if (out.size() + frames > limit) {
      result = std::unexpected(too_large);
      break;
    }
    auto at = out.size();
    out.resize(at + frames);
    auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    for (std::size_t f = 0; f < frames; ++f)
      out[at + f] = static_cast<std::int16_t>(bytes[f * frame] | (bytes[f * frame + 1] << 8));
    pending = have - frames * frame;
    std::memmove(buffer.data(), buffer.data() + frames * frame, pending);
  }
  ov_clear(&file);
  return result;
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
  if (bytes.size() < 12 || !is(0, "RIFF") || !is(8, "sfbk")) return std::unexpected("Not a SoundFont");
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

  Bytes headers(shdr.begin(), shdr.end());
  std::vector<std::int16_t> points;
  for (std::size_t i = 0; n >= 2 && i + 1 < n; ++i) {
    auto at = i * header_size;
    auto start = read_u32(shdr, at + 20);
    auto end = read_u32(shdr, at + 24);
    auto loop_start = read_u32(shdr, at + 28);
    auto loop_end = read_u32(shdr, at + 32);
    auto type = type_of(i);
    auto base = static_cast<std::uint32_t>(points.size());
    auto outside = fmt::format("Sample {} lies outside the sample data", i);
    std::uint32_t new_loop_start, new_loop_end;
    if (type & compressed_flag) {
      if (end < start || end > smpl.size()) return std::unexpected(outside);
      auto decoded = decode(smpl.subspan(start, end - start), points, limit);
      if (!decoded) return std::unexpected(decoded.error());
      new_loop_start = loop_start + base;
      new_loop_end = loop_end + base;
    } else {
      if (end < start || 2 * static_cast<std::uint64_t>(end) > smpl.size()) return std::unexpected(outside);
      if (points.size() + (end - start) > limit) return std::unexpected(too_large);
      for (auto k = start; k < end; ++k)
        points.push_back(static_cast<std::int16_t>(smpl[2 * k] | (smpl[2 * k + 1] << 8)));
      auto relative = [&](std::uint32_t loop) {
        auto offset = static_cast<std::int64_t>(loop) - start;
        return static_cast<std::uint32_t>(std::max<std::int64_t>(offset, 0)) + base;
      };
      new_loop_start = relative(loop_start);
      new_loop_end = relative(loop_end);
    }
    auto new_end = static_cast<std::uint32_t>(points.size());
    if (points.size() + zero_points_after_sample > limit) return std::unexpected(too_large);
    points.insert(points.end(), zero_points_after_sample, 0);
    put_u32(headers, at + 20, base);
    put_u32(headers, at + 24, new_end);
    put_u32(headers, at + 28, std::min(new_loop_start, new_end));
    put_u32(headers, at + 32, std::min(new_loop_end, new_end));
    auto cleared = static_cast<std::uint16_t>(type & ~compressed_flag);
    headers[at + 44] = static_cast<std::uint8_t>(cleared);
    headers[at + 45] = static_cast<std::uint8_t>(cleared >> 8);
  }

  static constexpr std::uint8_t version_2_04[] = {2, 0, 4, 0};
  Bytes info_body;
  for (const auto& c : info->sub_chunks) {
    if (c.id == "ifil") write_chunk(info_body, "ifil", version_2_04);
    else write_chunk(info_body, c.id, c.data);
  }
  Bytes sdta_body;
  sdta_body.reserve(points.size() * 2 + 8);
  sdta_body.insert(sdta_body.end(), {'s', 'm', 'p', 'l'});
  append_u32(sdta_body, static_cast<std::uint32_t>(points.size() * 2));
  for (auto p : points) {
    sdta_body.push_back(static_cast<std::uint8_t>(p));
    sdta_body.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(p) >> 8));
  }
  points = {};
  Bytes pdta_body;
  for (const auto& c : pdta->sub_chunks) {
    if (c.id == "shdr") write_chunk(pdta_body, "shdr", headers);
    else write_chunk(pdta_body, c.id, c.data);
  }
  // Assembled once: the RIFF header is written by hand so the sample data is copied only once more.
  auto list_bytes = [](const Bytes& body) { return 12 + body.size() + body.size() % 2; };
  auto form_size = 4 + list_bytes(info_body) + list_bytes(sdta_body) + list_bytes(pdta_body);
  Bytes file;
  file.reserve(8 + form_size);
  file.insert(file.end(), {'R', 'I', 'F', 'F'});
  append_u32(file, static_cast<std::uint32_t>(form_size));
  file.insert(file.end(), {'s', 'f', 'b', 'k'});
  write_list(file, "INFO", info_body);
  write_list(file, "sdta", sdta_body);
  write_list(file, "pdta", pdta_body);
  return std::optional<Bytes>{std::move(file)};
}

}  // namespace native_engine::sf3
