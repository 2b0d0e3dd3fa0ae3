/*
 * Runs one separation job as a process: the first line of standard input is the job, and each line
 * of standard output is a JSON object with progress, an error or the result. main() reads the job,
 * starts control_thread() on the rest of the input and calls run(), which loads the model,
 * decodes, separates and writes the stems. The two threads share only the flags in Control, which
 * run() polls between steps. The job line must be read before the control thread starts, because
 * both take their lines from the same stream.
 */
#include "worker/entry.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "worker/audio.h"
#include "worker/models.h"
#include "worker/runtime.h"
#include "worker/text.h"

namespace harmalux_ml {
namespace {

// Held for a whole line with its line end, so lines from different threads cannot mix.
std::mutex output_lock;

// One line of standard input without its line end; none at the end of input, an error text when
// the read fails or the line is not UTF-8.
std::expected<std::optional<std::string>, std::string> read_line() {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  errno = 0;
  const ssize_t got = ::getline(&buffer, &capacity, stdin);
  // Saved before free and the string's allocation, either of which could change errno.
  const int code = errno;
  std::string line = got >= 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  std::free(buffer);
  if (got < 0) {
    if (std::ferror(stdin)) return std::unexpected(std::strerror(code));
    return std::nullopt;
  }
  // Removes one line end at most, "\n" or "\r\n"; other white space stays in the line.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!text::valid_utf8(line)) return std::unexpected("stream did not contain valid UTF-8");
  return line;
}

std::string progress_line(std::string_view phase, float progress) {
  harmalux::json::Writer writer;
  writer.begin_object().key("phase").string(phase).key("progress").f64(progress).end_object();
  return writer.take();
}

std::string done_line(const Done& done) {
  harmalux::json::Writer writer;
  writer.begin_object().key("phase").string("done").key("seconds").f64(done.seconds).key("stems").begin_object();
  for (const auto& [name, path] : done.stems) writer.key(name).string(path);
  writer.end_object().end_object();
  return writer.take();
}

std::string error_line(const std::string& text) {
  harmalux::json::Writer writer;
  writer.begin_object().key("error").string(text).end_object();
  return writer.take();
}

// An empty folder gives the bare name and a trailing slash is not doubled: "/out" and "/out/" both
// lead to "/out/a.flac".
std::string join(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// nice 19 for every thread of the process: on Linux the value belongs to each thread, and the
// threads the runtime starts later take it from the main thread.
void lower_priority() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) {
    ::setpriority(PRIO_PROCESS, 0, 19);
    return;
  }
  while (const dirent* entry = ::readdir(tasks)) {
    // The entries "." and ".." turn into 0 and are skipped; the others are thread ids.
    const int id = std::atoi(entry->d_name);
    if (id > 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(id), 19);
  }
  ::closedir(tasks);
}

std::uint32_t default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on, not those of the machine. Two are left free
  // when there are more than three: 8 give 6 threads, 4 give 2, and 3 or fewer give 1.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  const int available = CPU_COUNT(&set);
  return available > 3 ? static_cast<std::uint32_t>(available - 2) : 1;
}

}  // namespace

void say(const std::string& line) {
  std::scoped_lock lock(output_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Standard output to a pipe is buffered in blocks, so without the flush the reader would see
  // progress late. A write error is not reported; clearerr only resets the stream's mark.
  std::fflush(stdout);
  std::clearerr(stdout);
}

void control_thread(Control& control) {
  while (true) {
    auto line = read_line();
    // A read error, a line that is not UTF-8 and the end of input all count as a cancel, so
    // whoever starts the worker must keep its input open until the job is over. Unknown commands
    // are ignored.
    if (!line || !*line) break;
    const std::string_view command = text::trim(**line);
    if (command == "pause") {
      control.paused.store(true, std::memory_order_relaxed);
    } else if (command == "resume") {
      control.paused.store(false, std::memory_order_relaxed);
    } else if (command == "cancel") {
      break;
    }
  }
  // Also releases a paused job, since the waiting loop in run() watches this flag as well. Relaxed
  // order is enough because the flags guard no other data.
  control.cancelled.store(true, std::memory_order_relaxed);
}

// An empty optional means cancelled. The model and stem names are checked first, so a mistake in
// the job is reported before anything is loaded.
Outcome run(Job job, Control& control) {
  const auto model = models::Model::parse(job.model);
  if (!model) return std::unexpected(fmt::format("unknown model {}", job.model));
  const auto known = model->stems();
  std::vector<std::string> stems = job.stems;
  if (stems.empty()) stems.assign(known.begin(), known.end());
  for (const auto& stem : stems) {
    if (std::find(known.begin(), known.end(), stem) == known.end()) {
      return std::unexpected(fmt::format("{} gives no {} stem", job.model, stem));
    }
  }
  std::uint32_t threads = 0;
  if (job.threads) {
    threads = *job.threads;
  } else {
    // Only when the job leaves the thread count open; a job that sets one keeps the normal
    // priority.
    lower_priority();
    threads = default_threads();
  }

  say(progress_line("loading", 0.0f));
  if (auto loaded = runtime::init(job.runtime); !loaded) return std::unexpected(loaded.error());
  const bool use_core_ml = job.accelerator == "system";
  auto network = runtime::OnnxNetwork::open(join(job.models_dir, model->file_name()), threads, use_core_ml);
  if (!network) {
    return std::unexpected(
        fmt::format("{} — not enough memory on this computer? Run it on the server instead.", network.error()));
  }
  auto input = audio::read(job.input);
  if (!input) return std::unexpected(input.error());

  // Called by the model on this thread, so a pause simply blocks here and takes effect at the next
  // call, not in the middle of a network run. Returning false makes the model stop with an empty
  // result.
  models::Progress progress = [&control](float share) {
    while (control.paused.load(std::memory_order_relaxed) && !control.cancelled.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (control.cancelled.load(std::memory_order_relaxed)) return false;
    say(progress_line("separating", share));
    return !control.cancelled.load(std::memory_order_relaxed);
  };
  auto separated = model->separate(*network, input->left, input->right, progress);
  if (!separated) return std::unexpected(separated.error());
  // Three outcomes are told apart in order: an error above, a cancel here, and then the stems.
  if (!*separated) return std::nullopt;
  const auto& result = **separated;
  // Must be taken before the input is emptied below; 2646000 frames are 60 seconds.
  const double seconds = static_cast<double>(input->left.size()) / 44100.0;
  *input = audio::Stereo{};  // the stems are all that is needed now

  // An empty folder is the working folder, where the stems' bare names lead (see join).
  std::error_code error;
  if (!job.output_dir.empty()) std::filesystem::create_directories(job.output_dir, error);
  if (error) return std::unexpected(fmt::format("cannot write to {}: {}", job.output_dir, error.message()));

  Done done;
  done.seconds = seconds;
  for (std::size_t i = 0; i < stems.size(); ++i) {
    // A cancel is honoured between files, and stems already written stay on disk.
    if (control.cancelled.load(std::memory_order_relaxed)) return std::nullopt;
    say(progress_line("writing", static_cast<float>(i) / static_cast<float>(stems.size())));
    // The result is in the model's order, while the job may name stems in another order or only
    // some of them. The check at the top ensures that the name is found.
    const auto position = static_cast<std::size_t>(std::find(known.begin(), known.end(), stems[i]) - known.begin());
    const std::string path = join(job.output_dir, fmt::format("{}.flac", stems[i]));
    if (auto written = audio::write_flac(path, result[position].left, result[position].right); !written) {
      return std::unexpected(written.error());
    }
    done.stems[stems[i]] = path;
  }
  return done;
}

int main() {
  auto first = read_line();
  if (!first) {
    say(error_line(fmt::format("the job is unreadable: {}", first.error())));
    return exit_failed;
  }
  if (!*first) {
    say(error_line("no job on stdin"));
    return exit_failed;
  }
  auto job = read_job(**first);
  if (!job) {
    say(error_line(fmt::format("the job is unreadable: {}", job.error())));
    return exit_failed;
  }

  static Control control;  // the control thread is never joined: it must outlive main's frame
  try {
    // Detached because the thread can be blocked in a read when the job ends, and a join would
    // wait for the next line.
    std::thread(control_thread, std::ref(control)).detach();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "harmalux-ml: cannot start the control thread: %s\n", failure.what());
    return exit_internal;
  }

  auto outcome = run(std::move(*job), control);
  if (!outcome) {
    say(error_line(outcome.error()));
    return exit_failed;
  }
  // A cancelled job prints no closing line; the exit code alone tells.
  if (!*outcome) return exit_cancelled;
  say(done_line(**outcome));
  return exit_done;
}

}  // namespace harmalux_ml
