#pragma once
// The encoder program that turns the render page's raw frames, and its mix when there is one, into
// an H.264 video in an MP4 file. Frames go to the program's standard input as they arrive; the end
// of what it says on standard error is kept to explain a failure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jobs/render_page_session.h"
#include "engine/jobs/child_process.h"

namespace native_engine::jobs {

// The video's rates: from the frame size, the frame rate and the quality name.
struct EncoderRates {
  std::uint64_t bitrate = 0;   // bits per second
  std::uint64_t peak = 0;      // the highest rate allowed
  std::uint64_t buffer = 0;    // the rate control's buffer, in bits
  std::uint32_t keyframes = 0; // frames between keyframes
  bool operator==(const EncoderRates&) const = default;
};
EncoderRates encoder_rates(const StartHeader& header, std::string_view quality);

// The encoder's arguments, the output file's path last.
std::vector<std::string> encoder_arguments(const StartHeader& header, const std::optional<std::filesystem::path>& mix,
                                           std::string_view quality, const std::filesystem::path& output);

class Encoder {
 public:
  // Fails with "the video encoder did not start ({})".
  static std::expected<Encoder, std::string> start(const std::filesystem::path& program, const StartHeader& header,
                                                   const std::optional<std::filesystem::path>& mix,
                                                   std::string_view quality, const std::filesystem::path& output);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) = delete;
  // With its input still open (the job ended early) the encoder is killed; once the job has
  // closed the input it is only reaped.
  ~Encoder();

  bool input_open() const { return input_open_; }
  // The system's text when the frame could not be written whole.
  std::expected<void, std::string> write(std::span<const std::uint8_t> frame);
  // Closes the input and waits for the encoder to exit: its wait status, or the system's text.
  std::expected<int, std::string> finish();

  // The last 1500 characters of the error output, trimmed; empty until the encoder has closed it.
  std::string last_words() const;
  // The same, once the error output has been read to its end, or after `bound` at the latest.
  std::string final_words(std::chrono::milliseconds bound = std::chrono::seconds(5)) const;

  struct Words;

 private:
  Encoder(ChildProcess child, std::shared_ptr<Words> words);

  ChildProcess child_;
  std::shared_ptr<Words> words_;
  bool input_open_ = true;
};

}  // namespace native_engine::jobs
