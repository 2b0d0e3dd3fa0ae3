#include "engine/jobs/video_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/utf8.h"

namespace native_engine::jobs {
namespace {

constexpr std::size_t LAST_WORDS_CHARACTERS = 1500;
constexpr int PIPE_BYTES = 1 << 20;  // what a process may ask for without privileges

double quality_factor(std::string_view quality) {
  if (quality == "very-high") return 0.16;
  if (quality == "medium") return 0.07;
  return 0.11;
}

// The last `count` characters of valid UTF-8 text.
std::string last_characters(const std::string& text, std::size_t count) {
  std::size_t start = text.size();
  std::size_t seen = 0;
  while (start > 0 && seen < count) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(start);
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(SPACE) - first + 1));
}

}  // namespace

// What the error-output reader leaves for the job.
struct Encoder::Words {
  mutable std::mutex mutex;
  mutable std::condition_variable stored_signal;
  std::string text;
  bool stored = false;

  void store(std::string words) {
    {
      const std::scoped_lock hold(mutex);
      text = std::move(words);
      stored = true;
    }
    stored_signal.notify_all();
  }
};

EncoderRates encoder_rates(const StartHeader& header, std::string_view quality) {
  const double bits = std::round(std::fmax(header.fps, 1.0) * header.width * header.height * quality_factor(quality));
  EncoderRates rates;
  rates.bitrate = harmalux::saturating_cast<std::uint64_t>(bits);
  rates.peak = rates.bitrate / 2 * 3 + rates.bitrate % 2 * 3 / 2;
  rates.buffer = rates.bitrate * 2;
  rates.keyframes = std::max<std::uint32_t>(harmalux::saturating_cast<std::uint32_t>(std::round(2 * header.fps)), 1);
  return rates;
}

std::vector<std::string> encoder_arguments(const StartHeader& header, const std::optional<std::filesystem::path>& mix,
                                           std::string_view quality, const std::filesystem::path& output) {
  const EncoderRates rates = encoder_rates(header, quality);
  std::vector<std::string> arguments{"-y",     "-hide_banner", "-loglevel", "error",   "-f",
                                     "rawvideo", "-pix_fmt",   "yuv420p",   "-s",      fmt::format("{}x{}", header.width, header.height),
                                     "-r",     fmt::format("{}", header.fps), "-i", "pipe:0"};
  if (mix) {
    // The page's file is read as WAV and nothing else: no guessing from its contents.
    arguments.insert(arguments.end(), {"-f", "wav", "-i", mix->string(), "-map", "0:v:0", "-map", "1:a:0", "-af", "apad", "-c:a",
                                       "aac", "-b:a", "320k", "-shortest"});
  }
  // H.264 through libx264: the software encoder every ffmpeg build here carries.
  arguments.insert(arguments.end(), {"-c:v", "libx264", "-b:v", fmt::format("{}", rates.bitrate), "-maxrate",
                                     fmt::format("{}", rates.peak), "-bufsize", fmt::format("{}", rates.buffer),
                                     "-profile:v", "high", "-g", fmt::format("{}", rates.keyframes), "-bf", "0",
                                     "-pix_fmt", "yuv420p", "-color_primaries", "bt709", "-color_trc", "bt709",
                                     "-colorspace", "bt709", "-color_range", "tv", "-movflags", "+faststart",
                                     output.string()});
  return arguments;
}

std::expected<Encoder, std::string> Encoder::start(const std::filesystem::path& program, const StartHeader& header,
                                                   const std::optional<std::filesystem::path>& mix,
                                                   std::string_view quality, const std::filesystem::path& output) {
  auto child = ChildProcess::spawn(program, encoder_arguments(header, mix, quality, output),
                                   {.pipe_input = true, .pipe_errors = true});
  if (!child) return std::unexpected(fmt::format("the video encoder did not start ({})", child.error()));
  // Room for several frames in the pipe, so that a frame is in the encoder's hands as soon as it is
  // written and the next one can be read from the page meanwhile. Without it the pipe holds less
  // than one frame, and the encoder waits for every frame the page sends.
  (void)::fcntl(child->input().fd(), F_SETPIPE_SZ, PIPE_BYTES);
  auto words = std::make_shared<Words>();
  try {
    std::thread([words, errors = std::move(child->errors())]() mutable {
      // An encoder that says more than memory holds leaves no last words, and the job goes on.
      try {
        std::string said;
        char buffer[4096];
        while (true) {
          const ssize_t count = ::read(errors.fd(), buffer, sizeof buffer);
          if (count < 0 && errno == EINTR) continue;
          if (count <= 0) break;
          said.append(buffer, static_cast<std::size_t>(count));
        }
        words->store(harmalux::utf8::is_valid(said) ? last_characters(said, LAST_WORDS_CHARACTERS) : std::string());
      } catch (...) {
        words->store({});
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reader there are no last words; nobody waits for them.
    words->store({});
  }
  return Encoder(std::move(*child), std::move(words));
}

Encoder::Encoder(ChildProcess child, std::shared_ptr<Words> words) : child_(std::move(child)), words_(std::move(words)) {}

Encoder::Encoder(Encoder&& other) noexcept
    : child_(std::move(other.child_)), words_(std::move(other.words_)), input_open_(other.input_open_) {}

Encoder::~Encoder() {
  if (input_open_) {
    child_.kill_and_reap();
  } else if (!child_.has_exited()) {
    (void)child_.wait();
  }
}

std::expected<void, std::string> Encoder::write(std::span<const std::uint8_t> frame) {
  return child_.input().write_all(frame);
}

std::expected<int, std::string> Encoder::finish() {
  child_.input() = FileHandle();
  input_open_ = false;
  return child_.wait();
}

std::string Encoder::last_words() const {
  const std::scoped_lock hold(words_->mutex);
  return trimmed(words_->text);
}

std::string Encoder::final_words(std::chrono::milliseconds bound) const {
  std::unique_lock hold(words_->mutex);
  words_->stored_signal.wait_for(hold, bound, [&] { return words_->stored; });
  return trimmed(words_->text);
}

}  // namespace native_engine::jobs
