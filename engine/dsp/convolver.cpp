#include "engine/dsp/convolver.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/dsp/fftw.h"

namespace native_engine::dsp {
namespace {

constexpr std::size_t B = Convolver::block_size;
// The head partitions, before the first 1024-sample one can start (it needs two of its blocks of
// lead: one to fill, one to be computed in).
constexpr std::size_t HEAD_PARTITIONS = 2 * 1024 / B - 1;
// Partition sizes past the head, largest first. 8192-point transforms are the largest single
// step a sample pays for at a block boundary.
constexpr std::array<std::size_t, 2> LARGER_SIZES{4096, 1024};

// Every spectrum here is of a real signal, so bins above N/2 mirror those below (conjugated): the
// transforms are real-to-complex and back, and only the lower N/2 + 1 bins are kept and multiplied.
// Split-complex: real and imaginary parts in two arrays, so the multiply-adds vectorise.
struct Spectra {
  std::size_t stride;
  Floats re;
  Floats im;
  Spectra(std::size_t count, std::size_t bins)
      : stride((bins + 7) / 8 * 8), re(zeroed_floats(count * stride)), im(zeroed_floats(count * stride)) {}
  float* re_at(std::size_t slot) const { return re.get() + slot * stride; }
  float* im_at(std::size_t slot) const { return im.get() + slot * stride; }
};

// Also built for AVX2, taken where the processor has it: eight bins to a register instead of four,
// with the same multiplies and adds (no fused ones), so the same bits.
__attribute__((target_clones("avx2", "default"))) void multiply_add(std::size_t bins, const float* __restrict xr, const float* __restrict xi,
                  const float* __restrict hr, const float* __restrict hi, float* __restrict ar,
                  float* __restrict ai) {
  for (std::size_t k = 0; k < bins; ++k) {
    ar[k] += xr[k] * hr[k] - xi[k] * hi[k];
    ai[k] += xr[k] * hi[k] + xi[k] * hr[k];
  }
}

struct Channel {
  Spectra partitions;
  Spectra history;
  Spectra accumulator;
  Floats window;
  Floats output;
  Floats next;  // the output block being computed, for levels past the head
  Floats last_window;  // the window of the block just filled, until its transform's task (past the head)
  Channel(std::size_t count, std::size_t ring, std::size_t size, bool head)
      : partitions(count, size + 1),
        history(ring, size + 1),
        accumulator(1, size + 1),
        window(zeroed_floats(2 * size)),
        output(zeroed_floats(size)),
        next(zeroed_floats(size)),
        last_window(zeroed_floats(head ? 0 : 2 * size)) {}
};

// The partitions of one size, as a uniformly partitioned convolution of its own. A partition of lag
// c covers the impulse from c·size − 256 on; its products with the input are due when the output
// block c blocks after that input starts. So while a block of input is being filled, each partition
// meets the spectrum c − 2 blocks older than the newest, for the output block after the coming
// one, and lag 1 (only the head's first partition) meets the newest spectrum at the block boundary.
struct Level {
  std::size_t size;
  std::size_t bins;
  bool head;  // computes its output at the boundary; the others one block ahead
  std::vector<std::size_t> lags;
  std::size_t ring;
  std::size_t multiplies;  // spread over the samples of a block
  // Past the head, the newest block's transform of each channel is a task of the block after it,
  // so that no block boundary pays for the larger transforms all at once.
  std::size_t forwards;
  std::size_t tasks;  // the forward transforms, the multiplies, then (past the head) one inverse per channel
  bool filled = false;  // a block has been filled: before that, the forward transforms have nothing to do
  std::size_t newest = 0;
  std::size_t index = 0;
  std::size_t done = 0;
  std::size_t next_due = 0;  // the sample index at which task `done` falls due
  std::array<Channel, 2> channels;
  // Transforms run between these buffers only: FFTW's plans are tied to the arrays they were made
  // for. Both directions are unnormalised.
  Floats work;  // 2·size samples
  Floats work_re;
  Floats work_im;
  Plan forward;
  Plan inverse;

  Level(std::size_t block, std::vector<std::size_t> partition_lags)
      : size(block),
        bins(block + 1),
        head(partition_lags.front() == 1),
        lags(std::move(partition_lags)),
        ring(std::max<std::size_t>(lags.back(), 2) - 1),
        multiplies(lags.size() - (head ? 1 : 0)),
        forwards(head ? 0 : 2),
        tasks(forwards + multiplies + (head ? 0 : 2)),
        channels{Channel(lags.size(), ring, block, head), Channel(lags.size(), ring, block, head)},
        work(zeroed_floats(2 * block)),
        work_re(zeroed_floats(bins)),
        work_im(zeroed_floats(bins)) {
    fftwf_iodim dim{static_cast<int>(2 * block), 1, 1};
    float* re = work_re.get();
    float* im = work_im.get();
    std::scoped_lock lock(planner_mutex());
    forward.reset(fftwf_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, work.get(), re, im, FFTW_ESTIMATE));
    inverse.reset(fftwf_plan_guru_split_dft_c2r(1, &dim, 0, nullptr, re, im, work.get(), FFTW_ESTIMATE));
    if (!forward || !inverse) throw std::bad_alloc();
    schedule_next();
  }

  // Transforms the signal at work into the kept bins of re/im.
  void transform_real(float* re, float* im) {
    fftwf_execute(forward.get());
    std::copy_n(work_re.get(), bins, re);
    std::copy_n(work_im.get(), bins, im);
  }

  void load_partitions(std::span<const float> impulse, float gain, Channel& ch) {
    for (std::size_t p = 0; p < lags.size(); ++p) {
      const std::size_t from = lags[p] * size - B;
      std::fill_n(work.get(), 2 * size, 0.0f);
      for (std::size_t m = 0; m < size && from + m < impulse.size(); ++m) work[m] = impulse[from + m] * gain;
      transform_real(ch.partitions.re_at(p), ch.partitions.im_at(p));
    }
  }

  void run_task(std::size_t task) {
    if (task < forwards) {
      Channel& ch = channels[task];
      if (!filled) return;
      std::copy_n(ch.last_window.get(), 2 * size, work.get());
      transform_real(ch.history.re_at(newest), ch.history.im_at(newest));
    } else if (task < forwards + multiplies) {
      const std::size_t p = task - forwards + (head ? 1 : 0);
      const std::size_t slot = (newest + ring - (lags[p] - 2)) % ring;
      for (Channel& ch : channels) {
        multiply_add(bins, ch.history.re_at(slot), ch.history.im_at(slot), ch.partitions.re_at(p),
                     ch.partitions.im_at(p), ch.accumulator.re.get(), ch.accumulator.im.get());
      }
    } else {
      Channel& ch = channels[task - forwards - multiplies];
      finish(ch, ch.next.get());
    }
  }

  // The accumulated products (plus, for the head, the newest spectrum's) back to samples.
  void finish(Channel& ch, float* out) {
    const std::size_t n = 2 * size;
    float* pr = work_re.get();
    float* pi = work_im.get();
    float* ar = ch.accumulator.re.get();
    float* ai = ch.accumulator.im.get();
    std::copy_n(ar, bins, pr);
    std::copy_n(ai, bins, pi);
    if (head) {
      multiply_add(bins, ch.history.re_at(newest), ch.history.im_at(newest), ch.partitions.re_at(0),
                   ch.partitions.im_at(0), pr, pi);
    }
    std::fill_n(ar, bins, 0.0f);
    std::fill_n(ai, bins, 0.0f);
    fftwf_execute(inverse.get());
    for (std::size_t j = 0; j < size; ++j) out[j] = work[size + j] / static_cast<float>(n);
  }

  // A transform costs about as much as this many multiplies of its size.
  static constexpr std::size_t TRANSFORM_WEIGHT = 6;

  // The weight of the tasks before task i: transforms count TRANSFORM_WEIGHT, multiplies one.
  std::size_t weight_before(std::size_t i) const {
    const std::size_t transforms = std::min(i, forwards) + (i > forwards + multiplies ? i - forwards - multiplies : 0);
    return (i - transforms) + transforms * TRANSFORM_WEIGHT;
  }

  // Spread by weight so that every task is done by the block's last sample: task i falls due at
  // sample index weight_before(i)·(size − 1)/weight_before(tasks) + 1.
  void schedule_next() {
    next_due = done < tasks ? (weight_before(done) * (size - 1)) / weight_before(tasks) + 1 : size;
  }

  void run_block() {
    while (done < tasks) run_task(done++);
    done = 0;
    schedule_next();
    newest = (newest + 1) % ring;
    filled = true;
    for (Channel& ch : channels) {
      if (head) {
        std::copy_n(ch.window.get(), 2 * size, work.get());
        transform_real(ch.history.re_at(newest), ch.history.im_at(newest));
        finish(ch, ch.output.get());
      } else {
        std::swap(ch.output, ch.next);
        std::copy_n(ch.window.get(), 2 * size, ch.last_window.get());
      }
      std::copy_n(ch.window.get() + size, size, ch.window.get());
    }
  }

  // Takes in[k] for k < count into the block being filled (count no more than what is left of
  // it), then runs the tasks falling due by then, or the whole block at its end. The tasks read
  // only spectra of earlier blocks, so when within a block they run does not change their result.
  void push(const float* left, const float* right, std::size_t count) {
    std::copy_n(left, count, channels[0].window.get() + size + index);
    std::copy_n(right, count, channels[1].window.get() + size + index);
    index += count;
    if (index == size) {
      index = 0;
      run_block();
      return;
    }
    while (index >= next_due) {
      run_task(done++);
      schedule_next();
    }
  }
};

// The lags of each size, the head first: 256-sample partitions up to where 1024-sample ones may
// start, then the largest size whose lead and alignment allow, and 256-sample ones again at the
// very end. A larger partition leaves at least its own size of impulse to smaller ones, so its
// transforms' rounding never reaches past the impulse's end: silence after the tail stays exact.
std::vector<std::pair<std::size_t, std::vector<std::size_t>>> plan_levels(std::size_t blocks) {
  const std::size_t end = (blocks + 1) * B;  // counted from the input, with the block of latency
  std::vector<std::size_t> head;
  for (std::size_t c = 1; c <= std::min(blocks, HEAD_PARTITIONS); ++c) head.push_back(c);
  std::array<std::vector<std::size_t>, LARGER_SIZES.size()> larger;
  std::size_t at = (head.size() + 1) * B;
  for (bool placed = true; placed;) {
    placed = false;
    for (std::size_t s = 0; s < LARGER_SIZES.size() && !placed; ++s) {
      const std::size_t size = LARGER_SIZES[s];
      if (at % size == 0 && at >= 2 * size && at + 2 * size <= end) {
        larger[s].push_back(at / size);
        at += size;
        placed = true;
      }
    }
  }
  for (; at < end; at += B) head.push_back(at / B);
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> levels{{B, std::move(head)}};
  for (std::size_t s = LARGER_SIZES.size(); s-- > 0;) {
    if (!larger[s].empty()) levels.emplace_back(LARGER_SIZES[s], std::move(larger[s]));
  }
  return levels;
}

}  // namespace

struct Convolver::State {
  std::size_t count;
  std::vector<Level> levels;
};

Convolver::Convolver(std::span<const float> left, std::span<const float> right, float gain) {
  const auto blocks = [](std::size_t n) { return (n + B - 1) / B; };
  const std::size_t p = std::max({blocks(left.size()), blocks(right.size()), std::size_t{1}});
  state_ = std::make_unique<State>();
  state_->count = p;
  auto plan = plan_levels(p);
  state_->levels.reserve(plan.size());
  for (auto& [size, lags] : plan) {
    Level& level = state_->levels.emplace_back(size, std::move(lags));
    level.load_partitions(left, gain, level.channels[0]);
    level.load_partitions(right, gain, level.channels[1]);
  }
}

Convolver::~Convolver() = default;
Convolver::Convolver(Convolver&&) noexcept = default;
Convolver& Convolver::operator=(Convolver&&) noexcept = default;

std::size_t Convolver::partitions() const { return state_->count; }

void Convolver::process(std::span<float> left, std::span<float> right) {
  const std::size_t n = std::min(left.size(), right.size());
  std::array<float, B> in_left;
  std::array<float, B> in_right;
  // Every level's blocks are whole multiples of the head's and start together, so no level
  // reaches the end of its block inside a run that ends no later than the head's.
  for (std::size_t at = 0; at < n;) {
    const std::size_t run = std::min(n - at, B - state_->levels.front().index);
    float* l = left.data() + at;
    float* r = right.data() + at;
    std::copy_n(l, run, in_left.begin());
    std::copy_n(r, run, in_right.begin());
    std::fill_n(l, run, 0.0f);
    std::fill_n(r, run, 0.0f);
    for (Level& level : state_->levels) {
      const float* out_left = level.channels[0].output.get() + level.index;
      const float* out_right = level.channels[1].output.get() + level.index;
      for (std::size_t k = 0; k < run; ++k) {
        l[k] += out_left[k];
        r[k] += out_right[k];
      }
    }
    for (Level& level : state_->levels) level.push(in_left.data(), in_right.data(), run);
    at += run;
  }
}

}  // namespace native_engine::dsp
