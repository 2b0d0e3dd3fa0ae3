// The video job: the render page's frames, and its mix when it sends one, go through the encoder
// program into "render.mp4", which is delivered to the site's storage.
#include <sys/wait.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "engine/jobs/encoder_program.h"
#include "engine/jobs/render_page_jobs.h"
#include "engine/jobs/render_page_steps.h"
#include "engine/jobs/video_encoder.h"

namespace native_engine::jobs {
namespace {

namespace fs = std::filesystem;

// Turns the messages of one page session into the delivered video. A "start" text fills header_,
// an "audio" text marks the next binary message as the mix, and other binary messages are frames.
// The encoder is started by the "start" text when no audio is announced, otherwise by the mix,
// because it takes the mix as a finished file.
class VideoStream {
 public:
  VideoStream(JobReporter& reporter, std::optional<PageSession>& session, fs::path encoder_program,
              std::string quality, const fs::path& folder)
      : reporter_(reporter),
        session_(session),
        encoder_program_(std::move(encoder_program)),
        quality_(std::move(quality)),
        output_(folder / "render.mp4"),
        mix_path_(folder / "mix.wav") {}

  PageStep run() {
    while (true) {
      auto message = session_->next(fmt::format("frame {}", frames_));
      if (!message) return std::unexpected(message.error());
      switch (message->kind) {
        // A closed session ends the stream just as an "end" text does.
        case PageMessage::Kind::close: return finish();
        case PageMessage::Kind::text: {
          auto text = page_text(message->text());
          if (!text) return std::unexpected(text.error());
          if (text->type == "end") return finish();
          if (auto handled = on_text(*text, message->text()); !handled) return std::unexpected(handled.error());
          break;
        }
        case PageMessage::Kind::binary: {
          auto handled = mix_next_ ? on_mix(message->bytes) : on_frame(message->bytes);
          if (!handled) return std::unexpected(handled.error());
          if (*handled) return JobEnd::stopped();
          break;
        }
      }
    }
  }

 private:
  using Handled = std::expected<bool, std::string>;  // true: the site has ended the job

  // Handles the texts that change the stream's state; types other than "audio" and "start" are
  // ignored.
  std::expected<void, std::string> on_text(const PageText& text, std::string_view raw) {
    if (text.type == "audio") {
      mix_next_ = true;
    } else if (text.type == "start") {
      auto header = harmalux::json::read_as<StartHeader>(text.value);
      if (!header) {
        return std::unexpected(
            fmt::format("the render page's start is incomplete ({})", harmalux::json::describe(raw, header.error())));
      }
      header_ = *header;
      // With audio announced, encoder_ stays empty until on_mix has written the file, and a frame
      // arriving before that fails the job.
      if (!header_->audio) return start_encoder(std::nullopt);
    }
    return {};
  }

  Handled on_mix(std::span<const std::uint8_t> bytes) {
    // The mark covers one message, so the next binary message is a frame again.
    mix_next_ = false;
    if (auto written = write_received(mix_path_, bytes); !written) {
      return std::unexpected(fmt::format("the mix could not be written ({})", written.error()));
    }
    // The encoder needs the size and frame rate from the header, so the "start" text must come
    // before the mix itself, though the "audio" text may come before either.
    if (!header_) return std::unexpected(std::string("the mix came before the start"));
    if (auto started = start_encoder(mix_path_); !started) return std::unexpected(started.error());
    return false;
  }

  Handled on_frame(std::span<const std::uint8_t> bytes) {
    if (!encoder_) return std::unexpected(std::string("a frame came before the start"));
    if (!encoder_->input_open()) return std::unexpected(std::string("the video encoder is closed"));
    if (auto written = encoder_->write(bytes); !written) {
      return std::unexpected(fmt::format("the video encoder stopped: {}", encoder_->last_words()));
    }
    ++frames_;
    // Frames take the progress from 5 to 90: frame 150 of 300 gives a share of 0.5 and so 47.5.
    // The announced count is raised to at least 1 to avoid dividing by zero, and the share is
    // capped at 1 in case more frames arrive than were announced. header_ is set here because an
    // encoder is started only after it.
    const float share = static_cast<float>(frames_) / static_cast<float>(std::max<std::uint64_t>(header_->frames, 1));
    return gate_.offer(reporter_, 5.0f + 85.0f * std::fmin(share, 1.0f));
  }

  // A new encoder takes the place of a running one, which is then killed.
  std::expected<void, std::string> start_encoder(const std::optional<fs::path>& mix) {
    auto fresh = Encoder::start(encoder_program_, *header_, mix, quality_, output_);
    if (!fresh) return std::unexpected(fresh.error());
    encoder_.reset();
    encoder_.emplace(std::move(*fresh));
    return {};
  }

  PageStep finish() {
    if (!encoder_) return std::unexpected(std::string("the render page sent no picture"));
    // Closing the input tells the encoder that no more frames follow. It completes the MP4 only
    // then, so the file must not be delivered before the encoder has exited.
    const auto status = encoder_->finish();
    if (!status) return std::unexpected(status.error());
    // An encoder ended by a signal has no exit code, so that case is tested first and counts as a
    // failure.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      // The reader has the last words once the encoder's error output has ended: wait for it.
      return std::unexpected(fmt::format("the video encoder failed: {}", encoder_->final_words()));
    }
    (void)reporter_.progress(92);
    // This empties the caller's optional, ending the page session before the upload, which needs
    // only the file.
    session_.reset();
    return deliver(reporter_, output_, "video/mp4");
  }

  JobReporter& reporter_;
  // The caller's own optional, held by reference so that finish can end the session early.
  std::optional<PageSession>& session_;
  fs::path encoder_program_;
  std::string quality_;
  fs::path output_;
  fs::path mix_path_;
  // Empty until the "start" text has been read.
  std::optional<StartHeader> header_;
  // Ends with the stream, before the session it reads from.
  std::optional<Encoder> encoder_;
  bool mix_next_ = false;
  std::uint64_t frames_ = 0;
  ProgressGate gate_;
};

}  // namespace

JobEnd run_render(JobReporter& reporter, const JobTicket& ticket, const SessionTiming& timing) {
  // Filled by find_encoder and read by the stream callback, so find_encoder has to succeed first.
  // Both capture it by reference, which holds because run_page_job is called while it is in scope.
  fs::path program;
  auto find_encoder = [&]() -> std::expected<void, std::string> {
    auto found = ffmpeg_path();
    if (!found) return std::unexpected(fmt::format("the video encoder could not be set up ({})", found.error()));
    program = std::move(*found);
    return {};
  };
  return run_page_job(reporter, ticket, timing,
                      {"render", "no Chrome or Edge on this computer to draw the video with", find_encoder,
                       [&](std::optional<PageSession>& session, const fs::path& folder) {
                         // A ticket without a quality gets "high", which the encoder's rates treat
                         // as the default factor of 0.11.
                         VideoStream stream(reporter, session, program, ticket.quality.value_or("high"), folder);
                         return stream.run();
                       }});
}

}  // namespace native_engine::jobs
