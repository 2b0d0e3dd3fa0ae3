// Stems as 24-bit FLAC, encoded into memory first so the file is written in one go.

#include "worker/audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

namespace harmalux_ml::audio {
namespace {

// Sixteen blocks make 65536 frames, so the interleaved buffer in write_flac holds 131072 integers
// however long the stem is, and the feeds before the last end on a block boundary.
constexpr unsigned block_frames = 4096;
constexpr unsigned feed_frames = 16 * block_frames;

struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};

// The encoder's output, with the seeking it needs to write the final STREAMINFO over the first one.
struct MemoryStream {
  std::vector<unsigned char> bytes;
  // The offset of the next write, never past the end of bytes: seek_memory refuses larger offsets,
  // and write_memory grows bytes at least as far as it moves this.
  std::size_t at = 0;
};

FLAC__StreamEncoderWriteStatus write_memory(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t size,
                                            uint32_t, uint32_t, void* data) {
  auto& stream = *static_cast<MemoryStream*>(data);
  // Overwrites what lies under the write and appends the rest. With 100 bytes held and at 90, a
  // write of 30 replaces 10 and adds 20, so the size and at both become 120. The subtraction
  // cannot wrap because at never exceeds the size.
  const std::size_t overlap = std::min(size, stream.bytes.size() - stream.at);
  std::memcpy(stream.bytes.data() + stream.at, buffer, overlap);
  stream.bytes.insert(stream.bytes.end(), buffer + overlap, buffer + size);
  stream.at += size;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seek_memory(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
  auto& stream = *static_cast<MemoryStream*>(data);
  if (offset > stream.bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  stream.at = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tell_memory(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
  *offset = static_cast<const MemoryStream*>(data)->at;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

std::string encoder_state(const FLAC__StreamEncoder* encoder) {
  return FLAC__stream_encoder_get_resolved_state_string(encoder);
}

std::expected<void, std::string> write_whole_file(const std::string& path, std::span<const unsigned char> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than offered, so done moves by what was taken and the loop
    // offers the rest; an interrupted call is tried again.
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      // Kept before close, which can change errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(fmt::format("cannot write {}: {}", path, std::strerror(code)));
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace

// Scales by 2^23 - 1 and rounds halves away from zero: 0.5 gives 4194303.5, stored as 4194304, and
// the ends are 8388607 and -8388607. NaN would pass both clamp comparisons and has no defined
// conversion to an integer, so it becomes silence first.
std::int32_t flac_sample(float value) {
  if (std::isnan(value)) return 0;
  const float clamped = value < -1.0f ? -1.0f : (value > 1.0f ? 1.0f : value);
  return static_cast<std::int32_t>(std::round(clamped * 8388607.0f));
}

// The frame count comes from left; right must be at least as long, since it is indexed without a
// check.
std::expected<void, std::string> write_flac(const std::string& path, std::span<const float> left,
                                            std::span<const float> right) {
  const std::size_t frames = left.size();
  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder(FLAC__stream_encoder_new());
  if (!encoder) return std::unexpected("FLAC settings: the encoder cannot be made");
  FLAC__StreamEncoder* e = encoder.get();
  const bool settled = FLAC__stream_encoder_set_channels(e, 2) &&
                       FLAC__stream_encoder_set_bits_per_sample(e, 24) &&
                       FLAC__stream_encoder_set_sample_rate(e, sample_rate) &&
                       FLAC__stream_encoder_set_blocksize(e, block_frames) &&
                       FLAC__stream_encoder_set_max_lpc_order(e, 10) &&
                       FLAC__stream_encoder_set_qlp_coeff_precision(e, 15) &&
                       FLAC__stream_encoder_set_apodization(e, "tukey(0.4)") &&
                       FLAC__stream_encoder_set_do_qlp_coeff_prec_search(e, false) &&
                       FLAC__stream_encoder_set_do_exhaustive_model_search(e, false) &&
                       FLAC__stream_encoder_set_total_samples_estimate(e, frames);
  if (!settled) return std::unexpected(fmt::format("FLAC settings: {}", encoder_state(e)));

  MemoryStream stream;
  stream.bytes.reserve(frames * 6 + 8192);  // never more than the raw samples
  // The callbacks receive the address of stream, so it must stay alive and in place until the
  // encoder is finished.
  const auto init = FLAC__stream_encoder_init_stream(e, write_memory, seek_memory, tell_memory, nullptr, &stream);
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    const std::string reason = init == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR
                                   ? encoder_state(e)
                                   : FLAC__StreamEncoderInitStatusString[init];
    return std::unexpected(fmt::format("FLAC settings: {}", reason));
  }
  // Converted a few blocks at a time: a whole stem of 24-bit integers would double its memory.
  std::vector<FLAC__int32> samples(std::size_t{2} * feed_frames);
  for (std::size_t at = 0; at < frames; at += feed_frames) {
    const std::size_t count = std::min<std::size_t>(feed_frames, frames - at);
    for (std::size_t i = 0; i < count; ++i) {
      samples[2 * i] = flac_sample(left[at + i]);
      samples[2 * i + 1] = flac_sample(right[at + i]);
    }
    if (!FLAC__stream_encoder_process_interleaved(e, samples.data(), static_cast<uint32_t>(count))) {
      // The state is read before finishing resets it. Finishing here, while stream still exists,
      // leaves the deleter no encoding to end after stream is destroyed.
      const std::string reason = encoder_state(e);
      FLAC__stream_encoder_finish(e);
      return std::unexpected(fmt::format("FLAC encoding failed: {}", reason));
    }
  }
  // Flushes the last partial block and seeks back to complete STREAMINFO, so the bytes make a
  // whole file only after this.
  if (!FLAC__stream_encoder_finish(e)) {
    return std::unexpected(fmt::format("FLAC encoding failed: {}", encoder_state(e)));
  }
  return write_whole_file(path, stream.bytes);
}

}  // namespace harmalux_ml::audio
