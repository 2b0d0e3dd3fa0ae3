/*
 * Runs the built worker as a separate process and checks what can be seen from outside: its output
 * lines, exit status and stem files. A test makes a song with ffmpeg, describes the job in a
 * JobText, sends it as one JSON line and reads the answers. The generated models apply known gains
 * or masks, so the expected stems are computed from the input and compared with the decoded FLAC
 * files. Exit status 0 means done, 1 failed and 2 cancelled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "worker/audio.h"
#include "worker_fixtures.h"
#include "worker_process.h"

namespace harmalux_ml {
namespace {

using testing::WorkerProcess;

std::string runtime_path() { return harmalux::testing::onnxruntime_library().string(); }

// The defaults leave only the input and the output folder to fill in. Designated initialisers must
// follow the order of the fields, so moving a field breaks the tests that set several.
struct JobText {
  std::string model = "htdemucs";
  std::string input;
  std::string output_dir;
  // Raw JSON, pasted into the job as it stands, unlike the other fields, which are escaped as
  // strings. An empty list asks for all the stems of the model.
  std::string stems = "[]";
  std::string models_dir = testing::models_dir("gain").string();
  std::string runtime = runtime_path();

  std::string line() const {
    std::string out = "{\"model\":";
    harmalux::json::append_string(out, model);
    out += ",\"input\":";
    harmalux::json::append_string(out, input);
    out += ",\"outputDir\":";
    harmalux::json::append_string(out, output_dir);
    out += ",\"stems\":" + stems + ",\"modelsDir\":";
    harmalux::json::append_string(out, models_dir);
    out += ",\"runtime\":";
    harmalux::json::append_string(out, runtime);
    // The key "extra" is one the worker does not need; jobs that carry it must still succeed. The
    // line feed ends the job, and later lines are control lines.
    return out + ",\"threads\":2,\"extra\":[1,2]}\n";
  }
};

// Noise at 44.1 kHz as a float WAV file.
std::vector<std::vector<float>> make_input(const std::filesystem::path& path, std::size_t frames) {
  std::vector<std::vector<float>> channels(2, std::vector<float>(frames));
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    for (auto& channel : channels) {
      // One state runs through both channels, so left and right differ. The samples stay within
      // 0.4 of zero.
      state = state * 1664525u + 1013904223u;
      channel[i] = (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f) * 0.8f;
    }
  }
  // A 32-bit float WAV stores the samples unchanged, so the returned channels are what the worker
  // reads.
  EXPECT_TRUE(testing::make_audio(path, channels, 44100, {"-c:a", "pcm_f32le"}));
  return channels;
}

// The stem file as long as `expected`, and its frames from `from` up to the end less `from` within
// `tolerance` of it.
void expect_stem_samples(const std::filesystem::path& file, const std::vector<std::vector<float>>& expected,
                         std::size_t from, float tolerance) {
  const auto samples = testing::decode_with_flac(file);
  // The decoder gives an empty list when the flac program fails, so a missing or damaged file
  // stops here, before any sample is indexed. The factor 2 is for the interleaved channels.
  ASSERT_EQ(samples.size(), expected[0].size() * 2) << file;
  int worst = 0;
  std::size_t worst_at = 0;
  // Written as a sum because size minus `from` would wrap around for a signal shorter than `from`.
  for (std::size_t i = from; i + from < expected[0].size(); ++i) {
    for (std::size_t c = 0; c < 2; ++c) {
      // Both sides are 24-bit integers here; the expected float goes through the rounding of
      // audio::flac_sample first.
      const int off = std::abs(samples[2 * i + c] - audio::flac_sample(expected[c][i]));
      if (off > worst) {
        worst = off;
        worst_at = i;
      }
    }
  }
  // The tolerance is a fraction of full scale: 2e-6 allows 16 steps of the 24-bit range, 1e-4
  // allows 838. One check on the largest difference replaces a failure for each sample.
  EXPECT_LE(worst, static_cast<int>(tolerance * 8388607.0f)) << file << " worst at frame " << worst_at;
}

// Every sample of the stem file within the tolerance of gain * input.
void expect_stem(const std::filesystem::path& file, const std::vector<std::vector<float>>& input,
                 std::array<float, 2> gain, float tolerance) {
  std::vector<std::vector<float>> expected = input;
  for (std::size_t c = 0; c < 2; ++c) {
    for (float& sample : expected[c]) sample *= gain[c];
  }
  expect_stem_samples(file, expected, 0, tolerance);
}

// Gives each stem and channel a gain of its own, so swapped stems or channels cannot pass. Stem 0
// has 0.125 on the left and -0.0625 on the right, stem 3 has 0.5 and -0.25.
float demucs_gain(std::size_t stem, std::size_t channel) {
  return static_cast<float>(stem + 1) / 8.0f * (channel == 0 ? 1.0f : -0.5f);
}

TEST(WorkerProgram, DemucsLinesAndStemsToTheSample) {
  const auto dir = harmalux::testing::scratch_dir("worker-demucs");
  // Two segments: the second starts at 257985 and overlaps the first.
  const auto input = make_input(dir / "song.wav", 300000);
  // The folder does not exist yet and ends in a slash, and "vocals" is asked for twice. The worker
  // has to create the folder and add no second slash to the paths it reports.
  JobText job{.input = (dir / "song.wav").string(), .output_dir = (dir / "out" / "stems/").string(),
              .stems = R"(["vocals","drums","vocals"])"};
  WorkerProcess worker;
  worker.send(job.line());
  const auto out = job.output_dir;
  // Three requested stems move the writing progress in thirds although only two differ; the last
  // line names each once. The progress is a float printed as a double, hence 0.3333333432674408.
  // The seconds are 300000 / 44100.
  EXPECT_EQ(worker.remaining_lines(),
            (std::vector<std::string>{
                R"({"phase":"loading","progress":0.0})", R"({"phase":"separating","progress":0.0})",
                R"({"phase":"separating","progress":0.5})", R"({"phase":"separating","progress":1.0})",
                R"({"phase":"writing","progress":0.0})", R"({"phase":"writing","progress":0.3333333432674408})",
                R"({"phase":"writing","progress":0.6666666865348816})",
                fmt::format(R"({{"phase":"done","seconds":{},"stems":{{"drums":"{}drums.flac","vocals":"{}vocals.flac"}}}})",
                            "6.802721088435374", out, out)}));
  EXPECT_EQ(worker.wait(), 0);
  expect_stem(dir / "out" / "stems" / "drums.flac", input, {demucs_gain(0, 0), demucs_gain(0, 1)}, 2e-6f);
  expect_stem(dir / "out" / "stems" / "vocals.flac", input, {demucs_gain(3, 0), demucs_gain(3, 1)}, 2e-6f);
  // A stem the model gives but the job did not ask for is not written.
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "stems" / "bass.flac"));
}

TEST(WorkerProgram, SixStemDemucsWritesEveryStemInOrder) {
  const auto dir = harmalux::testing::scratch_dir("worker-demucs6");
  const auto input = make_input(dir / "song.wav", 50000);
  JobText job{.model = "htdemucs_6s", .input = (dir / "song.wav").string(), .output_dir = (dir / "out").string()};
  WorkerProcess worker;
  worker.send(job.line());
  const auto lines = worker.remaining_lines();
  ASSERT_EQ(worker.wait(), 0);
  // One loading line, separating at 0.0 and 1.0 because 50000 frames fit one segment, six writing
  // lines and the final one. Index 3 is thus the first writing line and index 8 the sixth, at 5/6.
  ASSERT_EQ(lines.size(), 1u + 2u + 6u + 1u);
  EXPECT_EQ(lines[3], R"({"phase":"writing","progress":0.0})");
  EXPECT_EQ(lines[8], R"({"phase":"writing","progress":0.8333333134651184})");
  for (std::size_t s = 0; s < 6; ++s) {
    const char* names[] = {"drums", "bass", "other", "vocals", "guitar", "piano"};
    expect_stem(dir / "out" / (std::string(names[s]) + ".flac"), input, {demucs_gain(s, 0), demucs_gain(s, 1)}, 2e-6f);
  }
}

// The spectrogram branch alone: each stem's planes of the left channel scaled as the waveform model
// scales the left samples, and likewise for the right. A frame off by one, or planes read in
// another order than written, would not give the input back so scaled. Tones, not noise: the
// branch drops the top bin, and tones have nothing there.
TEST(WorkerProgram, DemucsSpectrogramBranchGivesTheInputBack) {
  const auto dir = harmalux::testing::scratch_dir("worker-demucs-spectral");
  const auto input = testing::tones(2, 300000, 44100);
  ASSERT_TRUE(testing::make_audio(dir / "song.wav", input, 44100, {"-c:a", "pcm_f32le"}));
  JobText job{.input = (dir / "song.wav").string(), .output_dir = (dir / "out").string(),
              .models_dir = testing::models_dir("spectral").string()};
  WorkerProcess worker;
  worker.send(job.line());
  const auto lines = worker.remaining_lines();
  // A failed job prints its error as the last line, so that line is shown when the status is
  // wrong.
  ASSERT_EQ(worker.wait(), 0) << (lines.empty() ? "" : lines.back());
  for (std::size_t s = 0; s < 4; ++s) {
    const char* names[] = {"drums", "bass", "other", "vocals"};
    // The tolerance of 3e-5 is 251 steps, wider than the 16 allowed where the model scales the
    // waveform directly.
    expect_stem(dir / "out" / (std::string(names[s]) + ".flac"), input, {demucs_gain(s, 0), demucs_gain(s, 1)}, 3e-5f);
  }
}

// A complex mask: 0.5 + 0.5i on the left, -i on the right. Multiplying a sine's bins by i gives
// the cosine, so tones that fill whole bins come back phase-turned, and the instrumental is what
// the vocals leave. The first and last frames, which see the signal's borders, are not compared.
TEST(WorkerProgram, MelRoformerAppliesTheMasksImaginaryPart) {
  const auto dir = harmalux::testing::scratch_dir("worker-roformer-spectral");
  const std::size_t n = 100000;
  // 40 whole cycles fit into a window of 2048 samples, so the sine sits exactly on a bin. The
  // right channel uses another bin, which shows up swapped channels.
  const double left_rate = 2 * std::numbers::pi * 40.0 / 2048.0;   // bin 40
  const double right_rate = 2 * std::numbers::pi * 93.0 / 2048.0;  // bin 93
  std::vector<std::vector<float>> input(2, std::vector<float>(n));
  std::vector<std::vector<float>> vocals(2, std::vector<float>(n));
  std::vector<std::vector<float>> instrumental(2, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    input[0][i] = static_cast<float>(0.3 * std::sin(left_rate * t));
    input[1][i] = static_cast<float>(0.25 * std::sin(right_rate * t));
    // Left: 0.3 sin times 0.5 + 0.5i gives 0.15 sin + 0.15 cos. Right: 0.25 sin times -i gives
    // -0.25 cos. A worker that used only the real part of the mask would give 0.15 sin on the left
    // and silence on the right.
    vocals[0][i] = static_cast<float>(0.15 * (std::sin(left_rate * t) + std::cos(left_rate * t)));
    vocals[1][i] = static_cast<float>(-0.25 * std::cos(right_rate * t));
    for (std::size_t c = 0; c < 2; ++c) instrumental[c][i] = input[c][i] - vocals[c][i];
  }
  ASSERT_TRUE(testing::make_audio(dir / "song.wav", input, 44100, {"-c:a", "pcm_f32le"}));
  JobText job{.model = "mel_roformer", .input = (dir / "song.wav").string(), .output_dir = (dir / "out").string(),
              .models_dir = testing::models_dir("spectral").string()};
  WorkerProcess worker;
  worker.send(job.line());
  const auto lines = worker.remaining_lines();
  ASSERT_EQ(worker.wait(), 0) << (lines.empty() ? "" : lines.back());
  // Leaves out 4096 frames, two windows, at each end and compares the 91808 between them.
  expect_stem_samples(dir / "out" / "vocals.flac", vocals, 4096, 1e-4f);
  expect_stem_samples(dir / "out" / "instrumental.flac", instrumental, 4096, 1e-4f);
}

TEST(WorkerProgram, AnEmptyOutputFolderIsTheWorkingFolder) {
  const auto dir = harmalux::testing::scratch_dir("worker-empty-output");
  const auto input = make_input(dir / "song.wav", 20000);
  // The worker changes into this folder as it starts, so it must exist before the process is made.
  std::filesystem::create_directories(dir / "work");
  JobText job{.input = (dir / "song.wav").string(), .output_dir = "", .stems = R"(["bass"])"};
  WorkerProcess worker(dir / "work");
  worker.send(job.line());
  const auto lines = worker.remaining_lines();
  ASSERT_EQ(worker.wait(), 0) << (lines.empty() ? "" : lines.back());
  ASSERT_FALSE(lines.empty());
  // With no output folder the reported path is the bare file name, with no "./" or slash before
  // it. Only the end of the line is compared, as the duration stands before it.
  EXPECT_TRUE(lines.back().ends_with(R"("stems":{"bass":"bass.flac"}})")) << lines.back();
  expect_stem(dir / "work" / "bass.flac", input, {demucs_gain(1, 0), demucs_gain(1, 1)}, 2e-6f);
}

TEST(WorkerProgram, MelRoformerChunksFadeAndSubtract) {
  const auto dir = harmalux::testing::scratch_dir("worker-roformer");
  // Longer than a chunk: mirrored borders, five half-overlapping chunks.
  const auto input = make_input(dir / "song.wav", 400000);
  JobText job{.model = "mel_roformer", .input = (dir / "song.wav").string(), .output_dir = (dir / "out").string()};
  WorkerProcess worker;
  worker.send(job.line());
  const auto lines = worker.remaining_lines();
  ASSERT_EQ(worker.wait(), 0);
  std::vector<std::string> expected = {R"({"phase":"loading","progress":0.0})"};
  // The song is extended by 176400 mirrored frames at each end: 400000 + 352800 = 752800. Chunks
  // start every 176400 frames, so the starts 0 to 705600 give five.
  for (int k = 0; k < 5; ++k) {
    std::string line = R"({"phase":"separating","progress":)";
    // Divided as floats and widened afterwards, as the printed digits come from a float; a
    // division in doubles would give other digits. Chunk 1 reports about 0.2343.
    harmalux::json::append_f64(line, static_cast<double>(static_cast<float>(k * 176400) / 752800.0f));
    expected.push_back(line + "}");
  }
  expected.push_back(R"({"phase":"separating","progress":1.0})");
  expected.push_back(R"({"phase":"writing","progress":0.0})");
  expected.push_back(R"({"phase":"writing","progress":0.5})");
  // The extra line is the final one. It is counted here but left out of the comparison below.
  ASSERT_EQ(lines.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected);
  expect_stem(dir / "out" / "vocals.flac", input, {0.5f, 0.25f}, 1e-5f);
  // The instrumental is the input less the vocals, so its gains are 1 - 0.5 and 1 - 0.25.
  expect_stem(dir / "out" / "instrumental.flac", input, {0.5f, 0.75f}, 1e-5f);
}

TEST(WorkerProgram, FailureTexts) {
  const auto dir = harmalux::testing::scratch_dir("worker-failures");
  make_input(dir / "song.wav", 1000);
  std::ofstream(dir / "file") << "a file, not a folder";
  const JobText good{.input = (dir / "song.wav").string(), .output_dir = (dir / "out").string()};
  // Changes a copy of the working job, so a case differs from it only in what it sets and the
  // error has one cause.
  auto with = [&](auto change) {
    JobText job = good;
    change(job);
    return job.line();
  };
  const std::string absent_models = (dir / "absent").string();
  struct Case {
    std::string name;
    std::string stdin_text;
    std::string error;  // the whole text, or its start when it ends in "..."
    // Whether the loading line comes before the error. A job that is unreadable, names an unknown
    // model or asks for a stem the model lacks is refused before loading; the runtime, model,
    // input and output folder are only tried after it.
    bool loading;
  };
  const std::vector<Case> cases = {
      {"nothing", "", "no job on stdin", false},
      {"not json", "job please\n", "the job is unreadable: ...", false},
      {"missing key", R"({"model":"htdemucs","input":"a","outputDir":"b","modelsDir":"c"})" "\n",
       "the job is unreadable: missing field `runtime`...", false},
      {"repeated key", R"({"model":"htdemucs","model":"htdemucs"})" "\n", "the job is unreadable: duplicate field `model`...",
       false},
      {"not utf-8", "{\"model\":\"\xff\"}\n", "the job is unreadable: ...", false},
      {"unknown model", with([](JobText& j) { j.model = ""; }), "unknown model ", false},
      {"stem", with([](JobText& j) { j.stems = R"(["piano"])"; }), "htdemucs gives no piano stem", false},
      {"runtime", with([&](JobText& j) { j.runtime = (dir / "nolib.so").string(); }),
       "ONNX Runtime does not load: failed to load from `" + (dir / "nolib.so").string() + "`: ...", true},
      {"old runtime", with([&](JobText& j) { j.runtime = testing::fake_library("fake_onnxruntime_old").string(); }),
       "ONNX Runtime does not load: `" + testing::fake_library("fake_onnxruntime_old").string() +
           "` is version 1.16.3, and version 1.17 or later is needed",
       true},
      {"model file", with([&](JobText& j) { j.models_dir = absent_models; }),
       "the model does not load (" + absent_models + "/htdemucs.onnx): ...", true},
      {"input", with([&](JobText& j) { j.input = (dir / "absent.wav").string(); }),
       "cannot open " + (dir / "absent.wav").string() + ": No such file or directory", true},
      {"output folder", with([&](JobText& j) { j.output_dir = (dir / "file" / "out").string(); }),
       "cannot write to " + (dir / "file" / "out").string() + ": Not a directory", true},
      {"network", with([](JobText& j) { j.models_dir = testing::models_dir("broken").string(); }),
       "htdemucs gave the wrong outputs", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new process for each case, as a worker takes one job and exits.
    WorkerProcess worker;
    worker.send(c.stdin_text);
    // Kept open otherwise: the end of input would cancel before the later failures.
    if (c.stdin_text.empty()) worker.close_input();
    auto lines = worker.remaining_lines();
    EXPECT_EQ(worker.wait(), 1);
    ASSERT_FALSE(lines.empty());
    // Compares two truth values: the first line must be the loading line exactly when the case
    // says so. When it is not, the error itself comes first.
    EXPECT_EQ(lines.front() == R"({"phase":"loading","progress":0.0})", c.loading);
    std::string expected_start = R"({"error":)";
    // Escaping the expected text as the worker does lets quotes and control characters in it
    // match.
    harmalux::json::append_string(expected_start, c.error);
    if (c.error.ends_with("...")) {
      expected_start.resize(expected_start.size() - 4);  // the dots and the closing quote
      EXPECT_TRUE(lines.back().starts_with(expected_start)) << lines.back();
    } else {
      // Without the dots the whole line is fixed, closing brace included.
      EXPECT_EQ(lines.back(), expected_start + "}");
    }
  }
  // The model file's failure carries the advice around the runtime's text.
  WorkerProcess worker;
  worker.send(with([&](JobText& j) { j.models_dir = absent_models; }));
  const auto lines = worker.remaining_lines();
  ASSERT_FALSE(lines.empty());
  // Only the end is checked, as the runtime's wording in the middle is its own.
  EXPECT_TRUE(lines.back().ends_with(R"( — not enough memory on this computer? Run it on the server instead."})"))
      << lines.back();
}

TEST(WorkerProgram, ControlLines) {
  const auto dir = harmalux::testing::scratch_dir("worker-control");
  // Long enough for several segments, so a job has chunk borders at which a control line can take
  // effect.
  make_input(dir / "song.wav", 600000);
  const JobText job{.input = (dir / "song.wav").string(), .output_dir = (dir / "out").string()};
  const std::string loading = R"({"phase":"loading","progress":0.0})";
  const std::string first_chunk = R"({"phase":"separating","progress":0.0})";

  {
    SCOPED_TRACE("input closed after the job: cancelled at the first chunk");
    WorkerProcess worker;
    worker.send(job.line());
    // The end of the input counts as a cancel, so a worker does not go on when the program that
    // started it is gone.
    worker.close_input();
    EXPECT_EQ(worker.remaining_lines(), std::vector<std::string>{loading});
    EXPECT_EQ(worker.wait(), 2);
  }
  {
    SCOPED_TRACE("paused with blanks and a carriage return, then resumed");
    WorkerProcess worker;
    // Sent in one write with the job, so the pause is already in the pipe when the worker starts.
    // Blanks and the carriage return around the word are ignored, and neither "Pause" nor the
    // empty line resumes or cancels.
    worker.send(job.line() + " pause \r\nPause\n\n");
    EXPECT_EQ(worker.next_line(), loading);
    // Silence for three seconds stands for being paused; otherwise the first separating line would
    // appear.
    EXPECT_EQ(worker.next_line(std::chrono::seconds(3)), std::nullopt);
    worker.send("\tresume\n");
    EXPECT_EQ(worker.next_line(), first_chunk);
    const auto rest = worker.remaining_lines();
    // The input is still open here, so the job runs to its end and is not cancelled.
    EXPECT_EQ(worker.wait(), 0);
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(rest.back().starts_with(R"({"phase":"done")")) << rest.back();
  }
  {
    SCOPED_TRACE("paused, then cancelled");
    JobText cancelled = job;
    // A folder of its own, because the resumed job above has already written to the other one.
    cancelled.output_dir = (dir / "cancelled").string();
    WorkerProcess worker;
    worker.send(cancelled.line() + "pause\n");
    EXPECT_EQ(worker.next_line(), loading);
    // A paused worker must still read its input, or neither a resume nor a cancel would reach it.
    worker.send("cancel\n");
    EXPECT_EQ(worker.remaining_lines(), std::vector<std::string>{});
    EXPECT_EQ(worker.wait(), 2);
    // The output folder is not made before the separation, so an early cancel leaves nothing
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "cancelled"));
  }
  {
    SCOPED_TRACE("a control line that is not UTF-8 cancels");
    WorkerProcess worker;
    worker.send(job.line() + "pause\n");
    EXPECT_EQ(worker.next_line(), loading);
    // The hex escape ends at "u", which is no hex digit, so a single byte 0xff splits the word.
    // The line is not skipped like an unknown word but ends the job with status 2.
    worker.send("res\xffume\n");
    EXPECT_EQ(worker.remaining_lines(), std::vector<std::string>{});
    EXPECT_EQ(worker.wait(), 2);
  }
}

}  // namespace
}  // namespace harmalux_ml
