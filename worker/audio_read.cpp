// Decoding with FFmpeg, held to the formats the worker promises and to the local file it was given:
// the file is opened here and handed to FFmpeg as a byte stream, so no protocol, playlist or
// external reference is ever followed.

#include "worker/audio.h"
#include "worker/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace harmalux_ml::audio {
namespace {

// Size of the block FFmpeg first asks read_file to fill; FFmpeg may swap the block for another one
// later, which IoDeleter allows for.
constexpr int stream_buffer_size = 64 * 1024;

// Compared as whole strings with the demuxer's own name. FFmpeg has a single demuxer for the MP4
// family, so its comma-separated name is one entry here, not six.
constexpr std::array<std::string_view, 5> readable_containers = {
    "wav", "mp3", "mov,mp4,m4a,3gp,3g2,mj2", "ogg", "flac"};

// Both the choice of decoder in read() and the whitelist from decoder_names() come from this list.
// The array size is spelled out, so a new codec needs the count changed too.
constexpr std::array<AVCodecID, 19> readable_codecs = {
    AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_S8,    AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE,
    AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_PCM_S32BE,
    AV_CODEC_ID_PCM_F32LE, AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F64LE, AV_CODEC_ID_PCM_F64BE,
    AV_CODEC_ID_PCM_ALAW,  AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_MP3,       AV_CODEC_ID_AAC,
    AV_CODEC_ID_ALAC,      AV_CODEC_ID_VORBIS,    AV_CODEC_ID_FLAC};

std::string av_error_text(int code) {
  // av_strerror fills the buffer with a generic text even for a code it does not know, so its
  // result needs no check.
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(code, text.data(), text.size());
  return text.data();
}

// Owns the descriptor. read() hands FFmpeg the address of its File, so the object must stay in
// place and outlive the AVIOContext.
struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// FFmpeg's read callback. It may return fewer bytes than asked for. The end of the file must be
// reported as AVERROR_EOF, not 0, and a read interrupted by a signal is tried again instead of
// ending the decode.
int read_file(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = static_cast<File*>(opaque)->fd;
  while (true) {
    const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<File*>(opaque)->fd;
  // FFmpeg asks for the file's size through the same callback. That request must leave the read
  // position alone, hence fstat and not a seek to the end.
  if (whence & AVSEEK_SIZE) {
    struct stat info{};
    return ::fstat(fd, &info) == 0 ? info.st_size : AVERROR(errno);
  }
  // AVSEEK_FORCE is FFmpeg's own flag, which lseek would reject as part of whence, so it is masked
  // out.
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// avio_context_free leaves the buffer alone, so it is freed first. It is taken from the context
// and not from the pointer read() allocated, because FFmpeg may have replaced that block in the
// meantime.
struct IoDeleter {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// The probe's hint: the file name's extension, when it has one that is valid UTF-8.
std::string probe_hint(const std::string& path) {
  // The folder part is cut off first, so a dot in a folder name is not taken for an extension:
  // "/music/v1.2/song" gives no hint, while "/music/song.mp3" gives "hint.mp3".
  const auto slash = path.find_last_of('/');
  const std::string_view name =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || !text::valid_utf8(extension)) return {};
  return fmt::format("hint.{}", extension);
}

// Adds one decoded frame to both channels, which therefore stay equally long. Mono goes to left
// and right alike; with more than two channels the first two are kept and the others dropped.
template <typename Sample, typename Scale>
void append_samples(const AVFrame& frame, bool planar, Scale scale, Stereo& out) {
  const int channels = std::max(frame.ch_layout.nb_channels, 1);
  const int frames = frame.nb_samples;
  const int right_channel = channels >= 2 ? 1 : 0;
  for (int i = 0; i < frames; ++i) {
    Sample left;
    Sample right;
    // Planar formats hold each channel in its own array. Interleaved ones hold all channels in the
    // first: with 6 channels, frame 10 has its left sample at index 60 and its right at 61.
    if (planar) {
      left = reinterpret_cast<const Sample*>(frame.extended_data[0])[i];
      right = reinterpret_cast<const Sample*>(frame.extended_data[right_channel])[i];
    } else {
      const auto* interleaved = reinterpret_cast<const Sample*>(frame.extended_data[0]);
      left = interleaved[static_cast<std::size_t>(i) * channels];
      right = interleaved[static_cast<std::size_t>(i) * channels + right_channel];
    }
    out.left.push_back(scale(left));
    out.right.push_back(scale(right));
  }
}

// False when the decoder produced a sample format no readable codec gives.
bool append_frame(const AVFrame& frame, Stereo& out) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  // The packed form of the format names the sample type alone, so one case serves both layouts.
  // Integers are divided by the size of their negative limit: 16-bit -32768 becomes -1.0 and 32767
  // becomes about 0.99997.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned samples rest at 128, so 0 becomes -1.0, 128 becomes 0.0 and 255 becomes
      // 0.9921875.
      append_samples<std::uint8_t>(frame, planar, [](std::uint8_t x) { return x / 128.0f - 1.0f; }, out);
      return true;
    case AV_SAMPLE_FMT_S16:
      append_samples<std::int16_t>(frame, planar, [](std::int16_t x) { return x / 32768.0f; }, out);
      return true;
    case AV_SAMPLE_FMT_S32:
      // The division is done in double because a float cannot hold every 32-bit integer; the value
      // is rounded once, at the end. FFmpeg also delivers 24-bit audio this way, shifted to the
      // top of the 32 bits.
      append_samples<std::int32_t>(
          frame, planar, [](std::int32_t x) { return static_cast<float>(x / 2147483648.0); }, out);
      return true;
    case AV_SAMPLE_FMT_S64:
      append_samples<std::int64_t>(
          frame, planar, [](std::int64_t x) { return static_cast<float>(x / 9223372036854775808.0); },
          out);
      return true;
    case AV_SAMPLE_FMT_FLT:
      append_samples<float>(frame, planar, [](float x) { return x; }, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
      append_samples<double>(frame, planar, [](double x) { return static_cast<float>(x); }, out);
      return true;
    default:
      return false;
  }
}

// What stopped receive_frames: the decoder wants another packet, or it has been flushed and is
// empty.
enum class Drain { more, done };

// Takes every frame the decoder has ready; damaged data is dropped.
std::expected<Drain, std::string> receive_frames(AVCodecContext& codec, AVFrame& frame, Stereo& out) {
  while (true) {
    const int got = avcodec_receive_frame(&codec, &frame);
    if (got == AVERROR(EAGAIN)) return Drain::more;
    if (got == AVERROR_EOF) return Drain::done;
    if (got == AVERROR_INVALIDDATA) continue;
    if (got < 0) return std::unexpected(fmt::format("decoding it failed: {}", av_error_text(got)));
    // The frame is released before the result is looked at, so the error path leaves no data
    // behind in it.
    const bool known = append_frame(frame, out);
    av_frame_unref(&frame);
    if (!known) return std::unexpected("decoding it failed: the decoder gave an unknown sample format");
  }
}

bool readable_codec(AVCodecID id) {
  for (const auto known : readable_codecs) {
    if (known == id) return true;
  }
  return false;
}

// FFmpeg's names of the decoders of the readable codecs.
const std::string& decoder_names() {
  // Built on the first call and kept for the life of the process. One codec can have several
  // decoders, so the inner loop goes through FFmpeg's whole list for each id, and the names are
  // joined with commas as codec_whitelist expects.
  static const std::string names = [] {
    std::string list;
    for (const auto id : readable_codecs) {
      for (void* at = nullptr; const AVCodec* codec = av_codec_iterate(&at);) {
        if (codec->id != id || !av_codec_is_decoder(codec)) continue;
        if (!list.empty()) list += ',';
        list += codec->name;
      }
    }
    return list;
  }();
  return names;
}

std::uint32_t little_u32(const unsigned char* bytes) {
  // The top byte is widened to unsigned before the shift, since it could otherwise reach the sign
  // bit of an int. Bytes 44 AC 00 00 (hex) give 44100.
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Whether the WAV file's format chunk declares 0 frames a second. FFmpeg refuses such a file as
// invalid, yet it does say its rate: one that no converter takes.
bool wav_declares_rate_zero(int fd) {
  std::array<unsigned char, 16> chunk{};
  // pread takes its own offset, so this walk does not move the position that read_file and
  // seek_file share.
  if (::pread(fd, chunk.data(), 12, 0) != 12 || std::memcmp(chunk.data(), "RIFF", 4) != 0 ||
      std::memcmp(chunk.data() + 8, "WAVE", 4) != 0) {
    return false;
  }
  off_t at = 12;
  for (int walked = 0; walked < 64; ++walked) {  // the format chunk comes early
    // Sixteen bytes cover the chunk's name (0 to 3), its size (4 to 7) and, in a format chunk, the
    // rate (12 to 15). A short read means that no whole format chunk can follow.
    if (::pread(fd, chunk.data(), chunk.size(), at) != static_cast<ssize_t>(chunk.size())) return false;
    const std::uint32_t size = little_u32(chunk.data() + 4);
    // The rate ends at the eighth byte of the chunk's data, so a smaller chunk does not declare
    // one.
    if (std::memcmp(chunk.data(), "fmt ", 4) == 0) return size >= 8 && little_u32(chunk.data() + 12) == 0;
    // The size leaves out the 8-byte header and the padding byte after odd data: a chunk of size 5
    // at offset 12 is followed by one at 12 + 8 + 5 + 1 = 26.
    at += 8 + static_cast<off_t>(size) + (size & 1);
  }
  return false;
}

}  // namespace

// Opens, probes, picks the decoder, then decodes the whole track into memory before any
// resampling. The owners are declared in the order file, io, format, codec and are destroyed in
// reverse, which matters: the format context still uses io, and io's callbacks use file.
std::expected<Stereo, std::string> read(const std::string& path) {
  // The log level belongs to the whole process, so a static sets it once, on the first call.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);  // nobody reads FFmpeg's remarks
    return true;
  }();
  (void)quiet;
  File file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path, std::strerror(errno)));

  auto* buffer = static_cast<unsigned char*>(av_malloc(stream_buffer_size));
  if (!buffer) return std::unexpected("not an audio file this app reads: out of memory");
  std::unique_ptr<AVIOContext, IoDeleter> io(
      avio_alloc_context(buffer, stream_buffer_size, 0, &file, read_file, nullptr, seek_file));
  // Without a context there is no IoDeleter call, so the buffer is still this function's to free.
  if (!io) {
    av_free(buffer);
    return std::unexpected("not an audio file this app reads: out of memory");
  }

  const std::string hint = probe_hint(path);
  const AVInputFormat* container = nullptr;
  // Probing reads from io and then rewinds it, so the open below starts from the first byte again.
  const int probed = av_probe_input_buffer2(io.get(), &container, hint.empty() ? nullptr : hint.c_str(),
                                            nullptr, 0, 0);
  if (probed < 0) {
    return std::unexpected(fmt::format("not an audio file this app reads: {}", av_error_text(probed)));
  }
  bool readable = false;
  // Checked before the container is opened, so a demuxer outside the list gets no further than the
  // probe.
  for (const auto name : readable_containers) readable = readable || name == container->name;
  if (!readable) {
    return std::unexpected(
        fmt::format("not an audio file this app reads: {} files are not read", container->name));
  }

  AVFormatContext* raw_format = avformat_alloc_context();
  if (!raw_format) return std::unexpected("not an audio file this app reads: out of memory");
  raw_format->pb = io.get();
  // The flag tells FFmpeg that pb belongs to the caller, so closing the format context leaves io
  // for its own deleter.
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure FFmpeg frees the context itself.
  const int opened = avformat_open_input(&raw_format, hint.c_str(), container, nullptr);
  // Resampling nothing from 0 Hz returns the converter's own error, so such a file is reported
  // with the same words as any zero rate. raw_format is already freed here, but container points
  // to FFmpeg's static data and can still be read.
  if (opened < 0 && container->name == std::string_view("wav") && wav_declares_rate_zero(file.fd)) {
    return resample({}, {}, 0);
  }
  if (opened < 0) {
    return std::unexpected(fmt::format("not an audio file this app reads: {}", av_error_text(opened)));
  }
  std::unique_ptr<AVFormatContext, FormatDeleter> format(raw_format);

  if (format->nb_streams == 0) return std::unexpected("the file has no audio");
  // Only the first stream is considered. If it is a video track, the codec check below turns the
  // file away even when audio follows.
  const AVStream& track = *format->streams[0];
  const AVCodecParameters& parameters = *track.codecpar;
  if (parameters.codec_type == AVMEDIA_TYPE_AUDIO && parameters.sample_rate <= 0 &&
      readable_codec(parameters.codec_id)) {
    // Streams such as FLAC and MP3 tell their rate in their first frames, not in a header.
    format->codec_whitelist = av_strdup(decoder_names().c_str());
    // The result is not needed, since the rate check below decides. FFmpeg may open decoders by
    // itself in this call, and the whitelist holds it to the readable ones.
    avformat_find_stream_info(format.get(), nullptr);
  }
  if (parameters.codec_type == AVMEDIA_TYPE_AUDIO && parameters.sample_rate <= 0) {
    return std::unexpected("the file does not say its sample rate");
  }
  // The rate can be 0 here only for a stream that is not audio.
  const auto source_rate = static_cast<std::uint32_t>(std::max(parameters.sample_rate, 0));

  const AVCodec* decoder = readable_codec(parameters.codec_id) ? avcodec_find_decoder(parameters.codec_id)
                                                                : nullptr;
  if (!decoder) {
    return std::unexpected(
        fmt::format("cannot decode it: {} is not a codec this app reads", avcodec_get_name(parameters.codec_id)));
  }
  std::unique_ptr<AVCodecContext, CodecDeleter> codec(avcodec_alloc_context3(decoder));
  if (!codec) return std::unexpected("cannot decode it: out of memory");
  int status = avcodec_parameters_to_context(codec.get(), &parameters);
  // Encoder delay and padding stay in the audio: the decoder reports them instead of trimming.
  codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  // Skipped when copying the parameters failed, so the one check below reports whichever step went
  // wrong first.
  if (status >= 0) status = avcodec_open2(codec.get(), decoder, nullptr);
  if (status < 0) return std::unexpected(fmt::format("cannot decode it: {}", av_error_text(status)));

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected("decoding it failed: out of memory");

  Stereo out;
  // The duration is in microseconds: 10 s at 48000 Hz gives 480000 frames plus 4096 spare ones. An
  // unknown duration is negative in FFmpeg and skips this.
  if (format->duration > 0 && source_rate > 0) {
    // A hint only: a wrong duration costs a regrowth, nothing more.
    const auto estimate = av_rescale(format->duration, source_rate, AV_TIME_BASE) + 4096;
    out.left.reserve(static_cast<std::size_t>(std::min<std::int64_t>(estimate, std::int64_t{1} << 32)));
    out.right.reserve(out.left.capacity());
  }
  while (true) {
    const int got = av_read_frame(format.get(), packet.get());
    if (got == AVERROR_EOF) break;
    if (got < 0) return std::unexpected(fmt::format("reading it failed: {}", av_error_text(got)));
    if (packet->stream_index != track.index) {
      av_packet_unref(packet.get());
      continue;
    }
    // The decoder keeps its own reference to the data, so the packet can be released at once. A
    // damaged packet does not end the decode; the next one is tried.
    const int sent = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
      return std::unexpected(fmt::format("decoding it failed: {}", av_error_text(sent)));
    }
    // Emptying the decoder after each packet makes room for the next one.
    if (auto drained = receive_frames(*codec, *frame, out); !drained) return std::unexpected(drained.error());
  }
  // A null packet marks the end of input. The decoder then hands over the frames it still holds
  // back, without which the end of the track could be lost.
  avcodec_send_packet(codec.get(), nullptr);
  if (auto drained = receive_frames(*codec, *frame, out); !drained) return std::unexpected(drained.error());

  if (out.left.empty()) return std::unexpected("the file has no audio");
  // At 44100 Hz the decoded samples are returned untouched. Otherwise the length changes with the
  // rate: 480000 frames at 48000 Hz become 441000.
  if (source_rate == sample_rate) return out;
  return resample(out.left, out.right, source_rate);
}

}  // namespace harmalux_ml::audio
