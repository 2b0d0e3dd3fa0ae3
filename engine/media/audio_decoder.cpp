/*
 * Turns the bytes of an audio file into stereo samples by driving FFmpeg entirely from memory.
 * decode sets FFmpeg's process-wide options once, then a Decoder probes the container, opens it,
 * picks the first audio stream and opens a codec for it. Packets then go through a send-and-drain
 * loop that appends each decoded buffer to one growing vector, either 16-bit or float depending on
 * the source. Refusals and decoding failures come back as error texts, and allocation failures are
 * thrown inside and turned into the same kind of text by decode.
 */
#include "engine/media/audio_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
}

#include "base/numeric.h"

namespace native_engine::media {
namespace {

constexpr int read_buffer_bytes = 64 * 1024;
// Limits only the room reserved before decoding; a longer clip still decodes in full. At 48000 Hz
// it comes to 48000 × 10800 = 518,400,000 frames.
constexpr std::uint64_t longest_seconds = 10800;  // three hours
// No single block FFmpeg keeps for a clip (tags, tables, packets) is larger than this; decoded audio
// lives in the clip's own storage. A size a file declares (a WAV's INFO entry, say) is otherwise
// allocated and zeroed as given, so a tiny upload could take gigabytes.
constexpr std::size_t largest_ffmpeg_block = 64 << 20;

// Demuxer names as FFmpeg lists them; "mov" is the MP4 family.
constexpr const char* accepted_formats = "wav,mp3,mov,ogg,flac";

// Checked apart from the container, because an accepted container can carry other codecs: Opus in
// Ogg passes the format check and is refused here.
constexpr std::array accepted_codecs = {
    AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S24LE,
    AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_PCM_F32LE,
    AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F64LE, AV_CODEC_ID_PCM_F64BE, AV_CODEC_ID_PCM_ALAW,
    AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_MP1,       AV_CODEC_ID_MP2,       AV_CODEC_ID_MP3,
    AV_CODEC_ID_AAC,       AV_CODEC_ID_ALAC,      AV_CODEC_ID_VORBIS,    AV_CODEC_ID_FLAC,
};

bool is_accepted(AVCodecID id) {
  return std::find(accepted_codecs.begin(), accepted_codecs.end(), id) != accepted_codecs.end();
}

// These are stored as 16-bit whatever bit depth the stream reports. A-law and mu-law are not
// listed: they become 16-bit through their 8 bits per coded sample.
bool is_lossy(AVCodecID id) {
  return id == AV_CODEC_ID_VORBIS || id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 ||
         id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_AAC;
}

// Every decoder FFmpeg has for the accepted codecs, as its whitelist text.
const std::string& decoder_whitelist() {
  // Built on first use and kept, since the initialisation of a local static runs once even with
  // several threads.
  static const std::string list = [] {
    std::string names;
    void* state = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&state)) {
      // One codec id can have several decoders, so the list may hold more names than there are
      // accepted ids. Encoders share the same iteration and are skipped.
      if (!av_codec_is_decoder(codec) || !is_accepted(codec->id)) continue;
      if (!names.empty()) names += ',';
      names += codec->name;
    }
    return names;
  }();
  return list;
}

std::string error_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(code, text.data(), text.size());
  return text.data();
}

// Read cursor over the file's bytes. It holds a reference, so the vector must outlive it and must
// not be replaced while FFmpeg reads.
struct MemorySource {
  const std::vector<std::uint8_t>& bytes;
  std::size_t position = 0;
};

// FFmpeg's read callback: copies what is left, up to size, and advances the cursor. With 100 bytes
// left and a 65536-byte request it returns 100, and the next call returns AVERROR_EOF, which
// FFmpeg expects at the end instead of 0.
int read_memory(void* opaque, std::uint8_t* buffer, int size) {
  auto& source = *static_cast<MemorySource*>(opaque);
  if (source.position >= source.bytes.size()) return AVERROR_EOF;
  const std::size_t count =
      std::min(static_cast<std::size_t>(size), source.bytes.size() - source.position);
  std::memcpy(buffer, source.bytes.data() + source.position, count);
  source.position += count;
  return static_cast<int>(count);
}

// FFmpeg's seek callback. In a 100-byte file, SEEK_END with offset -10 moves to 90; a target below
// 0 or above 100 is refused and leaves the cursor where it was.
std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
  auto& source = *static_cast<MemorySource*>(opaque);
  const auto size = static_cast<std::int64_t>(source.bytes.size());
  std::int64_t target = 0;
  // AVSEEK_FORCE is a flag that can be combined with the mode, so it is masked off before the
  // comparison.
  switch (whence & ~AVSEEK_FORCE) {
    // A question about the total size, not a move: the cursor stays put.
    case AVSEEK_SIZE: return size;
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = static_cast<std::int64_t>(source.position) + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return AVERROR(EINVAL);
  }
  // A target equal to size is allowed; the next read then reports the end of the file.
  if (target < 0 || target > size) return AVERROR(EINVAL);
  source.position = static_cast<std::size_t>(target);
  return target;
}

// Demuxers that follow references (playlists, external tracks) must not reach any file or address.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// avio_context_free does not release the buffer, so that has to go first, while the context still
// points to it.
struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);  // FFmpeg may have replaced the buffer we gave it
    avio_context_free(&io);
  }
};
// Closing leaves the AVIOContext alone because open sets AVFMT_FLAG_CUSTOM_IO; IoFree releases
// that one.
struct FormatFree {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecFree {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// Integer samples are divided by the magnitude of their type's minimum, giving -1 up to about 1: a
// 16-bit 16384 becomes 0.5, and unsigned 8-bit, centred on 128, maps 0 to -1 and 255 to 0.9921875.
// Float and double samples keep their scale and may lie outside that range.
template <typename In>
float as_float(In value) {
  if constexpr (std::is_same_v<In, std::uint8_t>) return (static_cast<float>(value) - 128.0f) / 128.0f;
  else if constexpr (std::is_same_v<In, std::int16_t>) return static_cast<float>(value) / 32768.0f;
  else if constexpr (std::is_same_v<In, std::int32_t>) return static_cast<float>(value) / 2147483648.0f;
  else if constexpr (std::is_same_v<In, std::int64_t>)
    return static_cast<float>(static_cast<double>(value) / 9223372036854775808.0);
  else return static_cast<float>(value);
}

// A sample already in the stored type passes through untouched, so 16-bit sources stay bit-exact.
// Others go by way of float: a 32-bit 1073741824 becomes 0.5, stored as 16384 in 16-bit.
template <typename Out, typename In>
Out as_stored(In value) {
  if constexpr (std::is_same_v<Out, In>) return value;
  else if constexpr (std::is_same_v<Out, float>) return as_float(value);
  else return sixteen_bit(as_float(value));
}

// Appends the first two channels of a decoded buffer as stereo pairs (a mono buffer twice).
template <typename Out, typename In>
void append_pairs(std::vector<Out>& out, const AVFrame& frame, int channels, bool planar) {
  const auto count = static_cast<std::size_t>(frame.nb_samples);
  const std::size_t start = out.size();
  out.resize(start + 2 * count);
  // Taken after the resize, which may move the storage.
  Out* target = out.data() + start;
  // Mono reads channel 0 for both sides. With more than two channels the rest are left out, not
  // mixed in.
  const int second = channels >= 2 ? 1 : 0;
  if (planar) {
    // Planar buffers keep one array per channel.
    const auto* left = reinterpret_cast<const In*>(frame.extended_data[0]);
    const auto* right = reinterpret_cast<const In*>(frame.extended_data[second]);
    for (std::size_t i = 0; i < count; ++i) {
      target[2 * i] = as_stored<Out>(left[i]);
      target[2 * i + 1] = as_stored<Out>(right[i]);
    }
  } else {
    const auto* samples = reinterpret_cast<const In*>(frame.extended_data[0]);
    // Packed buffers interleave all channels, so a frame is channels samples wide: with six
    // channels, frame 2 takes samples 12 and 13.
    const auto step = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < count; ++i) {
      target[2 * i] = as_stored<Out>(samples[i * step]);
      target[2 * i + 1] = as_stored<Out>(samples[i * step + static_cast<std::size_t>(second)]);
    }
  }
}

// Picks the conversion for the frame's sample format. Planar formats are mapped to their packed
// twin first, so one case serves both layouts. Returns false, with nothing appended, for a format
// that has no case.
template <typename Out>
bool append_frame(std::vector<Out>& out, const AVFrame& frame, int channels) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: append_pairs<Out, std::uint8_t>(out, frame, channels, planar); return true;
    case AV_SAMPLE_FMT_S16: append_pairs<Out, std::int16_t>(out, frame, channels, planar); return true;
    case AV_SAMPLE_FMT_S32: append_pairs<Out, std::int32_t>(out, frame, channels, planar); return true;
    case AV_SAMPLE_FMT_S64: append_pairs<Out, std::int64_t>(out, frame, channels, planar); return true;
    case AV_SAMPLE_FMT_FLT: append_pairs<Out, float>(out, frame, channels, planar); return true;
    case AV_SAMPLE_FMT_DBL: append_pairs<Out, double>(out, frame, channels, planar); return true;
    default: return false;
  }
}

// Streams whose codec FFmpeg could not identify are passed over. The result belongs to the format
// context and is null when nothing fits.
const AVStream* first_audio_stream(const AVFormatContext& format) {
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    const AVStream* stream = format.streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
        stream->codecpar->codec_id != AV_CODEC_ID_NONE)
      return stream;
  }
  return nullptr;
}

// Converts the stream's duration from its time base to sample frames: 90000 ticks of 1/90000 s at
// 48000 Hz give 48000 frames. The sample rate must be positive, which run checks first. An unknown
// or non-positive length gives no value.
std::optional<std::uint64_t> declared_frames(const AVStream& stream) {
  if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0) return std::nullopt;
  const std::int64_t frames =
      av_rescale_q(stream.duration, stream.time_base, AVRational{1, stream.codecpar->sample_rate});
  if (frames <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(frames);
}

// Decodes one file. An object must stay where it was built: source_ refers to its own bytes_, and
// io_ holds the address of source_.
class Decoder {
 public:
  explicit Decoder(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // Opens the container, settles on a stream with a known rate, opens its decoder and chooses the
  // storage type; each step relies on the one before.
  std::expected<ClipAudio, std::string> run(std::string_view name) {
    if (auto opened = open(name); !opened) return std::unexpected(opened.error());
    const AVStream* stream = first_audio_stream(*format_);
    if (stream == nullptr) return std::unexpected("The file has no audio track");
    if (stream->codecpar->sample_rate <= 0) {
      // Some raw streams state their rate only in their frame headers.
      if (avformat_find_stream_info(format_.get(), nullptr) >= 0) stream = first_audio_stream(*format_);
      if (stream == nullptr) return std::unexpected("The file has no audio track");
      if (stream->codecpar->sample_rate <= 0)
        return std::unexpected("The file does not say its sample rate");
    }
    // Asks the demuxer to drop other streams, such as cover art; decode_into still checks the
    // index of each packet.
    for (unsigned i = 0; i < format_->nb_streams; ++i)
      if (format_->streams[i] != stream) format_->streams[i]->discard = AVDISCARD_ALL;
    if (auto made = make_decoder(*stream->codecpar); !made) return std::unexpected(made.error());

    const AVCodecParameters& parameters = *stream->codecpar;
    // The raw depth is preferred, since the coded size can include padding. When both are 0 the
    // depth is unknown and a lossless source is kept as float.
    const int bits = parameters.bits_per_raw_sample > 0 ? parameters.bits_per_raw_sample
                                                        : parameters.bits_per_coded_sample;
    const bool sixteen = is_lossy(parameters.codec_id) || (bits > 0 && bits <= 16);
    const auto rate = static_cast<std::uint32_t>(parameters.sample_rate);
    const std::uint64_t reserve = reservation_frames(declared_frames(*stream), rate, bytes_.size());
    if (sixteen) return decode_into<std::int16_t>(stream->index, rate, reserve);
    return decode_into<float>(stream->index, rate, reserve);
  }

 private:
  std::expected<void, std::string> open(std::string_view name) {
    auto refused = [](const std::string& why) {
      return std::unexpected(fmt::format("Not an audio file the engine reads: {}", why));
    };
    // Must come from av_malloc, because FFmpeg may free or replace this buffer itself.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(read_buffer_bytes));
    if (buffer == nullptr) throw std::bad_alloc();
    io_.reset(avio_alloc_context(buffer, read_buffer_bytes, 0, &source_, read_memory, nullptr,
                                 seek_memory));
    if (!io_) {
      // No context was made to take the buffer over, so it is still ours to free.
      av_free(buffer);
      throw std::bad_alloc();
    }
    io_->seekable = AVIO_SEEKABLE_NORMAL;

    const auto hint = extension_hint(name);
    // The probe looks at the extension of a file name, so the hint is dressed up as one: "mp3"
    // becomes ".mp3".
    const std::string url = hint ? "." + *hint : std::string();
    const AVInputFormat* input = nullptr;
    // Probing reads ahead and then rewinds the context with the data it has read, so
    // avformat_open_input still starts at the first byte.
    if (const int probed = av_probe_input_buffer2(io_.get(), &input, url.c_str(), nullptr, 0, 0);
        probed < 0)
      return refused(error_text(probed));
    // A demuxer's name can itself be a comma-separated list; one shared entry is enough, which is
    // how "mov" admits the MP4 family.
    if (av_match_list(input->name, accepted_formats, ',') <= 0)
      return refused(fmt::format("{} is not a format the engine accepts",
                                 input->long_name ? input->long_name : input->name));

    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr) throw std::bad_alloc();
    // Setting pb before the open makes FFmpeg read through our callbacks; the empty name passed
    // below is never opened as a file.
    format->pb = io_.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = refuse_open;
    // The context frees its option strings, so each gets its own av_strdup copy.
    format->format_whitelist = av_strdup(accepted_formats);
    format->protocol_whitelist = av_strdup("none");
    format->codec_whitelist = av_strdup(decoder_whitelist().c_str());
    if (const int opened = avformat_open_input(&format, "", input, nullptr); opened < 0)
      return refused(error_text(opened));  // avformat_open_input frees the context on failure
    // Taken over only after success; owning it earlier would free it twice when the open fails.
    format_.reset(format);
    return {};
  }

  // Opens a decoder for the chosen stream. An Ogg file with Opus ends here with "No decoder for
  // this audio: opus is not decoded here".
  std::expected<void, std::string> make_decoder(const AVCodecParameters& parameters) {
    auto refused = [](const std::string& why) {
      return std::unexpected(fmt::format("No decoder for this audio: {}", why));
    };
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr || !is_accepted(parameters.codec_id))
      return refused(fmt::format("{} is not decoded here", avcodec_get_name(parameters.codec_id)));
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) throw std::bad_alloc();
    if (const int copied = avcodec_parameters_to_context(codec_.get(), &parameters); copied < 0)
      return refused(error_text(copied));
    codec_->codec_whitelist = av_strdup(decoder_whitelist().c_str());
    if (const int opened = avcodec_open2(codec_.get(), codec, nullptr); opened < 0)
      return refused(error_text(opened));
    return {};
  }

  // Reads the file to its end and collects the chosen track as stereo pairs of Out. reserve counts
  // frames, hence twice as many samples. An error that ends the decode also discards what was
  // decoded before it.
  template <typename Out>
  std::expected<ClipAudio, std::string> decode_into(int track, std::uint32_t rate,
                                                    std::uint64_t reserve) {
    std::vector<Out> samples;
    samples.reserve(2 * reserve);
    // Stays true only while each non-empty buffer has one channel; a single wider buffer clears it
    // for the whole clip.
    bool mono = true;
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame) throw std::bad_alloc();

    auto stopped = [](int code) {
      return std::unexpected(fmt::format("The audio stops decoding: {}", error_text(code)));
    };
    // Takes every buffer the decoder has ready; false with an error text that ends the decode.
    auto drain = [&]() -> std::expected<void, std::string> {
      for (;;) {
        const int received = avcodec_receive_frame(codec_.get(), frame.get());
        // EAGAIN means the decoder wants another packet; EOF means it has been flushed and has
        // nothing left.
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
        if (received == AVERROR_INVALIDDATA) continue;  // a damaged packet loses its frames only
        if (received < 0) return stopped(received);
        const int channels = frame->ch_layout.nb_channels;
        if (channels > 0 && frame->nb_samples > 0) {
          if (!append_frame(samples, *frame, channels))
            return std::unexpected(fmt::format("The audio stops decoding: sample format {} is not read here",
                                               av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format))));
          mono = mono && channels == 1;
        }
        av_frame_unref(frame.get());
      }
    };

    for (;;) {
      const int read = av_read_frame(format_.get(), packet.get());
      if (read == AVERROR_EOF) break;
      if (read < 0) return stopped(read);
      if (packet->stream_index != track) {
        av_packet_unref(packet.get());
        continue;
      }
      const int sent = avcodec_send_packet(codec_.get(), packet.get());
      // The decoder keeps its own reference to the data it needs, and the packet must be released
      // before the next read reuses it.
      av_packet_unref(packet.get());
      // A damaged packet is skipped. EAGAIN is not expected, because drain empties the decoder
      // after each packet.
      if (sent < 0 && sent != AVERROR_INVALIDDATA) return stopped(sent);
      if (auto drained = drain(); !drained) return std::unexpected(drained.error());
    }
    // A null packet starts the flush: decoders may hold back frames, and without this the end of
    // the clip would be lost.
    if (avcodec_send_packet(codec_.get(), nullptr) >= 0)
      if (auto drained = drain(); !drained) return std::unexpected(drained.error());

    samples.shrink_to_fit();
    // Samples are added in pairs, so fewer than two means that no frame was decoded.
    if (samples.size() < 2) return std::unexpected("The file holds no audio");
    const std::uint64_t frames = samples.size() / 2;
    return ClipAudio{Samples(std::move(samples)), frames, rate, mono};
  }

  // Declared before source_, which binds to it on construction, and destroyed after everything
  // that reads it.
  std::vector<std::uint8_t> bytes_;
  MemorySource source_{bytes_};
  // Destroyed bottom up: the codec and the format go before the byte source they read.
  std::unique_ptr<AVIOContext, IoFree> io_;
  std::unique_ptr<AVFormatContext, FormatFree> format_;
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
};

}  // namespace

// Takes the text after the last point, or the whole name if there is none, and drops it at six
// characters or more: "song.flac" gives "flac", "recording" gives nothing, and "clip." gives an
// empty hint.
std::optional<std::string> extension_hint(std::string_view name) {
  const auto point = name.rfind('.');
  const std::string_view last = point == std::string_view::npos ? name : name.substr(point + 1);
  if (last.size() >= 6) return std::nullopt;
  return std::string(last);
}

// 0.5 becomes 16384 and -1.0 becomes -32768, while 1.0 would be 32768 and is clamped to 32767.
std::int16_t sixteen_bit(float sample) {
  return harmalux::saturating_cast<std::int16_t>(std::round(sample * 32768.0f));
}

// A 3,000,000-byte MP3 that declares 7,938,000 frames at 44100 Hz reserves 3,000,000. Without a
// declared length nothing is reserved.
std::uint64_t reservation_frames(std::optional<std::uint64_t> declared_frames,
                                 std::uint32_t sample_rate, std::size_t payload_bytes) {
  if (!declared_frames) return 0;
  return std::min({*declared_frames, std::uint64_t{sample_rate} * longest_seconds,
                   std::uint64_t{payload_bytes}});
}

std::expected<ClipAudio, std::string> decode(std::vector<std::uint8_t> bytes, std::string_view name) {
  static std::once_flag configured;
  // Both settings are global to FFmpeg in this process, so they are made once, before the first
  // decode.
  std::call_once(configured, [] {
    // FFmpeg's own diagnostics would land among the engine's failure lines.
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(largest_ffmpeg_block);
  });
  // A vector asked for more than it can ever hold throws length_error instead of bad_alloc; both
  // are reported as out of memory.
  try {
    Decoder decoder(std::move(bytes));
    return decoder.run(name);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("The audio stops decoding: {}", error_text(AVERROR(ENOMEM))));
  } catch (const std::length_error&) {
    return std::unexpected(fmt::format("The audio stops decoding: {}", error_text(AVERROR(ENOMEM))));
  }
}

}  // namespace native_engine::media
