#include "engine/render/offline_render.h"

#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "base/numeric.h"
#include "base/thread.h"
#include "engine/project/project_player.h"
#include "engine/input/wav_writer.h"

namespace native_engine::render {
namespace {

constexpr std::size_t BLOCK_FRAMES = 4096;
// Collected floats and the encoded file live side by side while encoding.
constexpr std::uint64_t BYTES_PER_FRAME = 2 * sizeof(float) + 6;

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Filters and reverbs ringing down into subnormal numbers would slow the render several times
// over; the output callback flushes them too. The calling thread gets its own mode back.
class FlushDenormals {
 public:
  FlushDenormals() : saved_(_mm_getcsr()) { harmalux::enable_flush_denormals(); }
  ~FlushDenormals() { _mm_setcsr(saved_); }
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

 private:
  unsigned saved_;
};

constexpr std::string_view NO_MEMORY = "There is not enough memory to render the mix";

std::string too_big(std::uint64_t frames) {
  return fmt::format("The mix is too long to render in memory: {} frames need {} MB", frames,
                     (frames * BYTES_PER_FRAME) >> 20);
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> render_mix(
    const project::ProjectSpec& project, const media::MediaLibrary& media, const synth::SharedSoundFont& font,
    std::uint32_t sample_rate, const MixRange& range, const Progress& progress) {
  const double start = std::fmax(range.start, 0.0);
  const double seconds = std::fmax(range.end - start, 0.0) + std::fmax(range.tail, 0.0);
  const auto frames = harmalux::saturating_cast<std::uint64_t>(std::round(seconds * sample_rate));
  // Refused before anything is built: a length past the WAV format's sizes or past this computer's
  // memory would otherwise end in wrapped sizes or a failed allocation deep in the render.
  if (auto header = input::wav_24_header(frames, sample_rate); !header) return std::unexpected(header.error());
  if (frames * BYTES_PER_FRAME > physical_memory()) return std::unexpected(too_big(frames));

  std::vector<float> output;
  std::vector<float> scratch;
  try {
    output.reserve(frames * 2);
    scratch.assign(2 * BLOCK_FRAMES, 0.0f);
  } catch (const std::bad_alloc&) {
    return std::unexpected(too_big(frames));
  } catch (const std::length_error&) {
    return std::unexpected(too_big(frames));
  }

  // The player's instruments, buffers and reverb impulses can exhaust memory too; the job that
  // called must hear of it rather than lose its thread to the exception.
  std::optional<project::ProjectPlayer> built;
  try {
    built.emplace(project::ProjectPlayer::build(project, media, font, sample_rate, project::Routing{}));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(NO_MEMORY));
  }
  project::ProjectPlayer& player = *built;
  const FlushDenormals flush;
  player.start(start);
  const double rate = sample_rate;
  std::uint64_t done = 0;
  std::uint64_t reported = 0;
  while (done < frames) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(frames - done, BLOCK_FRAMES));
    const std::span<float> block = std::span(scratch).first(count * 2);
    std::ranges::fill(block, 0.0f);
    // Rendered step by step so that each note sounds within the step that holds its time, not at
    // the start of the whole block.
    for (std::size_t j = 0; j < count; j += project::STEP_FRAMES) {
      const std::size_t m = std::min(project::STEP_FRAMES, count - j);
      player.render(block.subspan(j * 2, m * 2), 2, sample_rate, true,
                    start + static_cast<double>(done + j) / rate, 1.0f, project::LaneFeeds{});
    }
    output.insert(output.end(), block.begin(), block.end());
    done += count;
    if (done - reported >= sample_rate) {
      reported = done;
      if (progress && !progress(static_cast<float>(static_cast<double>(done) / static_cast<double>(frames)))) {
        return std::optional<std::vector<std::uint8_t>>{};
      }
    }
  }
  if (progress) progress(1.0f);
  try {
    auto bytes = input::wav_24(output, sample_rate);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional(std::move(*bytes));
  } catch (const std::bad_alloc&) {
    return std::unexpected(too_big(frames));
  }
}

}  // namespace native_engine::render
