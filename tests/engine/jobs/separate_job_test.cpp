// The separation job against a scripted stand-in worker: its reports, job line, uploads and end,
// every failure text, pausing while the project plays, cancelling when the site ends the job, and
// that no worker, file or folder outlives the job.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "engine/jobs/separate_job.h"
#include "separate_fixture.h"
#include "wait_until.h"

namespace {

using namespace native_engine::jobs;
using namespace separate_testing;
using namespace std::chrono_literals;

// Served as the body of /audio/song.mp3. The script line "input vocals.flac" hands the worker's
// input back as a stem, so finding this text in an upload shows that the download reached the
// worker.
constexpr std::string_view AUDIO = "the audio bytes";

// A test sets up the ticket, timing and recorder answers, calls run with a worker script, then
// reads what the recorder and the worker's log hold. GoogleTest builds a fresh fixture for each
// TEST_F, but tests that loop over cases share one and must reset what a case leaves behind.
class SeparateJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole
    // process. AJobLineThatCannotBeWritten brings about such a write.
    ignore_broken_pipes();
    dir = test_dir("files");
    // Made before any run, because opening a file for writing does not create its folder.
    std::filesystem::create_directories(dir / "log");
    host.audio["/audio/song.mp3"] = std::string(AUDIO);
    host.trust(env, dir);
    env.set("HARMALUX_ML_BIN", (harmalux::testing::binary_dir() / "tests" / "engine" / "jobs" / "stand_in_worker").string());
    // The models and runtime paths appear unchanged in the job line, where the first test compares
    // them as text. With the runtime unset, as in the "no assets" case, the job turns to the
    // download list instead.
    env.set("HARMALUX_ML_MODELS", "/models");
    env.set("HARMALUX_ML_RUNTIME", "/lib/libonnxruntime.so");
    env.set("HARMALUX_TEST_WORKER_SCRIPT", (dir / "script").string());
    env.set("HARMALUX_TEST_WORKER_LOG", (dir / "log").string());
    ticket.id = "s";
    ticket.kind = "separate";
    ticket.source_url = host.server.base() + "/audio/song.mp3";
    ticket.model = "htdemucs";
    ticket.stems = {"vocals", "drums"};
  }

  void TearDown() override {
    // Whatever the end, the worker was waited for and the job's files are gone.
    EXPECT_FALSE(child_left_behind());
    EXPECT_EQ(temporary_leftovers(), std::vector<std::string>{});
  }

  // Writes one script line per entry and runs the job on the calling thread, returning when the
  // job has ended. Anything that must happen during the job therefore needs another thread or a
  // recorder answer. The default check says the project never plays, so the worker is not paused.
  JobEnd run(const std::vector<std::string>& script, const PlayingCheck& playing = [] { return false; }) {
    std::ofstream out(dir / "script");
    for (const auto& line : script) out << line << '\n';
    // The stream would otherwise stay open until the function returns, and the worker could read a
    // script whose last lines are still in the buffer.
    out.close();
    return run_separate(reporter, ticket, playing, timing);
  }

  // A log that does not exist gives an empty list, since the failed stream ends the loop at once.
  // "The worker was told nothing" and "no log was written" therefore look the same to a test.
  std::vector<std::string> log_lines(const std::string& name) const {
    std::ifstream in(dir / "log" / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path dir;
  harmalux::testing::ScopedEnv env;
  SourceHost host;
  JobTicket ticket;
  Recorder reporter;
  // Read at each run, so a test changes keep_alive or cancel_grace before calling run.
  SeparateTiming timing{30ms, 30s, 5s};
};

// Builds the worker's closing report as a script line. The length is passed as text so that it
// lands in the JSON exactly as written: done_line({"bass"}, "3") gives say
// {"phase":"done","seconds":3,"stems":{"bass":"{out}/bass.flac"}}. The literal {out} stands for
// the job's stems folder.
std::string done_line(const std::vector<std::string>& stems, const std::string& seconds = "12.5") {
  std::string line = R"(say {"phase":"done","seconds":)" + seconds + R"(,"stems":{)";
  for (std::size_t i = 0; i < stems.size(); ++i) {
    // Doubled braces come out of fmt as single ones, which keeps {out} in the script. A comma goes
    // before every entry but the first.
    line += fmt::format(R"({}"{}":"{{out}}/{}.flac")", i ? "," : "", stems[i], stems[i]);
  }
  return line + "}}";
}

// Separating covers 10 to 90 of the job's progress: 0.5 gives 10 + 0.5 * 80 = 50, and 0.508 gives
// 50.64. A report less than a point above the last one is not sent, though its note still is. The
// worker names bass, drums and vocals, but the uploads follow the ticket: vocals, then drums, and
// no bass.
TEST_F(SeparateJob, DeliversTheTicketsStemsInOrder) {
  const JobEnd end = run({
      R"(say {"phase":"loading","progress":0.0})",
      R"(say {"phase":"separating","progress":0.0})",
      R"(say {"phase":"separating","progress":0.5})",
      R"(say {"phase":"separating","progress":0.508})",
      R"(say {"phase":"separating","progress":1.0})",
      R"(say {"phase":"writing","progress":0.0})",
      "input vocals.flac",
      "file drums.flac",
      "file bass.flac",
      done_line({"bass", "drums", "vocals"}),
  });
  EXPECT_EQ(end, JobEnd::done());
  // The whole course is compared, so an extra, missing or reordered report fails. Separating at
  // 0.0 adds no second "progress 10", and the first upload, which starts at 90, adds no second
  // "progress 90".
  EXPECT_EQ(reporter.events, (std::vector<std::string>{
                                 "note Getting ready",
                                 "progress 1",
                                 "note Downloading the audio",
                                 "progress 9",
                                 "note Loading the model",
                                 "progress 10",
                                 "note Separating · 0 %",
                                 "note Separating · 50 %",
                                 "progress 50",
                                 "note Separating · 51 %",  // 50.64 is less than a point above 50
                                 "note Separating · 100 %",
                                 "progress 90",
                                 "note Writing the stems",
                                 "note Uploading vocals",
                                 fmt::format("upload vocals: {}", AUDIO),  // the downloaded audio reached the worker
                                 "note Uploading drums",
                                 "progress 94.5",
                                 "upload drums: stem drums.flac",
                                 "finish 12.5",
                             }));

  // The job line: compact, keys in byte order, the ticket's model and stems unchanged.
  const auto job = log_lines("job");
  ASSERT_EQ(job.size(), 1u);
  // The two groups capture the input file and the stems folder, whose names differ from run to
  // run. The rest must match to the byte, including the key order.
  const std::regex shape(R"x(\{"accelerator":"cpu","input":"([^"]+)","model":"htdemucs","modelsDir":"/models",)x"
                         R"x("outputDir":"([^"]+)","runtime":"/lib/libonnxruntime.so","stems":\["vocals","drums"\]\})x");
  std::smatch parts;
  // An assertion that ends the test, because the groups read below are empty when the match fails.
  ASSERT_TRUE(std::regex_match(job[0], parts, shape)) << job[0];
  const auto temporary = harmalux::paths::private_temp_dir().value();
  EXPECT_EQ(std::filesystem::path(parts[1].str()).parent_path(), temporary);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(parts[1].str()).filename().string(),
                               std::regex(R"(harmalux-\d+-\d+-source\.mp3)")));
  EXPECT_TRUE(std::regex_match(std::filesystem::path(parts[2].str()).filename().string(),
                               std::regex(R"(harmalux-\d+-\d+-stems)")));
  // The project never played and the job ended by itself, so the worker was sent neither a pause
  // nor a cancel.
  EXPECT_EQ(log_lines("control"), std::vector<std::string>{});
}

TEST_F(SeparateJob, NoStemsNamedUploadsNothing) {
  ticket.stems = {};
  // The job is sent as a single line, so a quote or line break in the model name must be escaped;
  // a raw line break would cut the job in two.
  ticket.model = "m\"odel\n";
  // The worker delivers a bass stem nobody asked for. With an empty stem list it is ignored, and
  // the job still finishes with the reported 3 seconds.
  EXPECT_EQ(run({"file bass.flac", done_line({"bass"}, "3")}), JobEnd::done());
  EXPECT_EQ(reporter.starting("upload"), std::vector<std::string>{});
  EXPECT_EQ(reporter.starting("finish"), std::vector<std::string>{"finish 3"});
  const auto job = log_lines("job");
  ASSERT_EQ(job.size(), 1u);
  EXPECT_NE(job[0].find(R"x("model":"m\"odel\n","modelsDir")x"), std::string::npos) << job[0];
  EXPECT_TRUE(job[0].ends_with(R"("stems":[]})")) << job[0];
}

// How the job ends for each way the worker can end.
TEST_F(SeparateJob, Endings) {
  const std::string stems_done = done_line({"vocals", "drums"});
  const std::vector<std::string> both = {"file vocals.flac", "file drums.flac"};
  // Takes the first list by value, so appending leaves the caller's list as it was.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The rules behind the rows: a done line that names stems outweighs both an error line and a bad
  // exit status, while a done line without stems is no result. Without a result the last error
  // line gives the text ("the file has no audio", not "first"), and with no error line the exit
  // code does.
  const struct {
    std::string name;
    std::vector<std::string> script;
    std::string error;  // empty: done
    // Stems are checked one at a time in the ticket's order, vocals then drums. A missing drums
    // stem is therefore found after vocals has gone up, while a bad vocals stem stops the job
    // before any upload.
    std::vector<std::string> uploads;
  } cases[] = {
      {"error line", {R"(say {"phase":"loading"})", R"(say {"error":"first"})", R"(say {"error":"the file has no audio"})",
                      "exit 1"},
       "the file has no audio", {}},
      {"silent exit", {"exit 101"}, "the separation stopped unexpectedly (exit code 101)", {}},
      {"killed", {R"(say {"phase":"loading"})", "crash"}, "the separation stopped unexpectedly (exit code none)", {}},
      {"done without stems", {R"(say {"phase":"done","seconds":3})"},
       "the separation stopped unexpectedly (exit code 0)", {}},
      {"unreadable lines", {"say not json", "say", R"(say {"phase":"loading","phase":"x"})", R"(say {"progress":"x"})",
                            "say [1] tail", "exit 3"},
       "the separation stopped unexpectedly (exit code 3)", {}},
      {"error line, then done", with(both, {R"(say {"error":"passing"})", stems_done, "exit 1"}), "",
       {"upload vocals: stem vocals.flac", "upload drums: stem drums.flac"}},
      {"done, then status 1", with(both, {stems_done, "exit 1"}), "",
       {"upload vocals: stem vocals.flac", "upload drums: stem drums.flac"}},
      {"a stem missing", {"file vocals.flac", done_line({"vocals"})}, "the separation gave no drums stem",
       {"upload vocals: stem vocals.flac"}},
      // Only files inside the job's stems folder are sent, whatever the line names.
      {"a stem outside the folder",
       {"file drums.flac", R"(say {"phase":"done","stems":{"vocals":"/etc/hostname","drums":"{out}/drums.flac"}})"},
       "the separation gave no vocals stem", {}},
      {"a stem linked outside the folder", with({"link vocals.flac /etc/hostname", "file drums.flac"}, {stems_done}),
       "the separation gave no vocals stem", {}},
      {"a stem climbing out of the folder",
       {"file drums.flac", R"(say {"phase":"done","stems":{"vocals":"{out}/../../../etc/hostname"}})"},
       "the separation gave no vocals stem", {}},
      {"a stem file that is not there", {stems_done}, "the separation gave no vocals stem", {}},
  };
  for (const auto& c : cases) {
    // The recorder is shared by all rows; without this the counts and the last event would include
    // earlier cases.
    reporter.events.clear();
    const JobEnd end = run(c.script);
    if (c.error.empty()) {
      EXPECT_EQ(end, JobEnd::done()) << c.name;
      EXPECT_EQ(reporter.starting("fail"), std::vector<std::string>{}) << c.name;
    } else {
      EXPECT_EQ(end, JobEnd::failed(c.error)) << c.name;
      // Told to the site exactly once, as the last thing.
      EXPECT_EQ(reporter.starting("fail"), std::vector<std::string>{"fail " + c.error}) << c.name;
      EXPECT_EQ(reporter.events.back(), "fail " + c.error) << c.name;
    }
    EXPECT_EQ(reporter.starting("upload"), c.uploads) << c.name;
    // TearDown checks this too, but only after the last row; here a worker left behind is tied to
    // its case.
    EXPECT_FALSE(child_left_behind()) << c.name;
  }
}

// Failures before the worker runs and while delivering, each with its text.
TEST_F(SeparateJob, FailureTexts) {
  const std::string stems_done = done_line({"vocals", "drums"});
  // Script for the rows that must get as far as uploading, so that what fails is the storage or
  // the site and not the worker.
  const std::vector<std::string> delivered = {"file vocals.flac", "file drums.flac", stems_done};
  // It exists, so the job gets past the "points at nothing" check and downloads the audio. The
  // failure comes only when the file is started, as it may not be executed.
  const auto not_a_program = dir / "not-a-program";
  harmalux::testing::write_bytes(not_a_program, {'x'});
  HttpStandIn downloads([](const HttpRequest&) { return HttpReply{404, "no", {}, false, false}; });
  const struct {
    std::string name;
    // Edits this row's own ticket, environment and recorder just before the run.
    std::function<void(JobTicket&, harmalux::testing::ScopedEnv&, Recorder&)> change;
    std::vector<std::string> script;
    std::string error;
    // Tells where the job gave up. The worker, the assets and the presence of an audio address are
    // checked before "progress 9" is sent; the host check, the download and the worker's start
    // come after it.
    bool reported_nine;
  } cases[] = {
      {"no worker", [&](auto&, auto& env, auto&) { env.set("HARMALUX_ML_BIN", (dir / "nothing").string()); }, {},
       "HARMALUX_ML_BIN points at nothing: " + (dir / "nothing").string(), false},
      {"no assets",
       [&](auto&, auto& env, auto&) {
         env.unset("HARMALUX_ML_RUNTIME");
         env.set("HARMALUX_DOWNLOAD_URL", downloads.base());
       },
       {}, "the list of separation models could not be read: HTTP 404", false},
      {"no audio", [](auto& t, auto&, auto&) { t.source_url.reset(); }, {}, "the job names no audio", false},
      {"plain http", [&](auto& t, auto&, auto&) { t.source_url = "http://" + host.server.base().substr(8) + "/audio/song.mp3"; },
       {}, "the audio is not on a Harmalux host", true},
      {"another host", [](auto& t, auto&, auto&) { t.source_url = "https://evil.example/song.mp3"; }, {},
       "the audio is not on a Harmalux host", true},
      {"missing audio", [&](auto& t, auto&, auto&) { t.source_url = host.server.base() + "/audio/gone.mp3"; }, {},
       "the audio could not be downloaded: HTTP 404", true},
      {"worker does not run", [&](auto&, auto& env, auto&) { env.set("HARMALUX_ML_BIN", not_a_program.string()); }, {},
       "the separation could not start: Permission denied", true},
      {"storage refuses",
       [](auto&, auto&, auto& r) {
         // An answer holds either an error text or a flag saying whether the site has ended the
         // job. False therefore means "taken, carry on", and vocals goes up before drums is
         // refused.
         r.upload_answer = [](std::string_view stem) {
           return stem == "drums" ? SiteAnswer(std::unexpected(std::string("HTTP 500"))) : SiteAnswer(false);
         };
       },
       delivered, "storage did not take the drums stem (HTTP 500)", true},
      {"site refuses the finish", [](auto&, auto&, auto& r) { r.finish_answer = std::unexpected(std::string("HTTP 502")); },
       delivered, "the site did not take the stems (HTTP 502)", true},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so its changes are undone before the next row. "storage
    // refuses" needs the scripted worker back after "worker does not run" has replaced it.
    harmalux::testing::ScopedEnv changed;
    Recorder recorder;
    // A copy, because "no audio" clears the address that later rows still need.
    JobTicket t = ticket;
    c.change(t, changed, recorder);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before the job starts.
    std::ofstream(dir / "script") << fmt::format("{}\n", fmt::join(c.script, "\n"));
    const JobEnd end = run_separate(recorder, t, [] { return false; }, timing);
    EXPECT_EQ(end, JobEnd::failed(c.error)) << c.name;
    EXPECT_EQ(recorder.starting("fail"), std::vector<std::string>{"fail " + c.error}) << c.name;
    EXPECT_EQ(std::ranges::count(recorder.events, "progress 9"), c.reported_nine ? 1 : 0) << c.name;
    EXPECT_EQ(temporary_leftovers(), std::vector<std::string>{}) << c.name;
  }
}

// A worker that ends without reading its job line cannot be told the job: it is killed and waited
// for, never left as a zombie.
TEST_F(SeparateJob, AJobLineThatCannotBeWritten) {
  // A short line would fit in the pipe's buffer, and writing it would succeed even though nobody
  // reads it. At 1,048,576 characters the write cannot complete without a reader.
  ticket.model = std::string(1 << 20, 'm');  // more than a pipe holds
  EXPECT_EQ(run({"unread"}), JobEnd::failed("the separation could not start"));
  EXPECT_EQ(reporter.events.back(), "fail the separation could not start");
}

TEST_F(SeparateJob, TheFirstReportCanEndTheJob) {
  // With no worker at this path, going on past the first report would end in a failure. The
  // stopped end shows that the site's answer is obeyed before the worker is looked up.
  env.set("HARMALUX_ML_BIN", (dir / "nothing").string());
  reporter.progress_answer = [](float) { return SiteAnswer(true); };
  EXPECT_EQ(run({}), JobEnd::stopped());
  EXPECT_EQ(reporter.events, (std::vector<std::string>{"note Getting ready", "progress 1"}));
}

TEST_F(SeparateJob, WaitsWhileTheProjectPlays) {
  // The project already plays when the worker starts, then stops and starts twice more.
  std::atomic<bool> playing{true};
  // A second thread is needed because run holds this one until the job ends. The two threads share
  // the atomic flag and otherwise meet through the worker's control log.
  std::thread player([&] {
    for (int round = 1; round <= 3; ++round) {
      // Makes a check that rereads the log and counts lines equal to the given one. The line and
      // count are captured by copy because the check outlives this call's parameters.
      auto heard = [&](const std::string& line, std::size_t count) {
        return [&, line, count] {
          std::size_t seen = 0;
          for (const auto& l : log_lines("control")) seen += l == line;
          return seen >= count;
        };
      };
      ASSERT_TRUE(harmalux::testing::wait_until(heard("pause", round), harmalux::testing::HANG_LIMIT));
      // Changed only once the worker has logged the pause, so no turn is too short for the job to
      // notice and the number of pauses is exact.
      playing = false;
      ASSERT_TRUE(harmalux::testing::wait_until(heard("resume", round), harmalux::testing::HANG_LIMIT));
      // After the third round the project stays stopped, which lets the worker, waiting for its
      // third resume, go on to deliver.
      if (round < 3) playing = true;
    }
  });
  const JobEnd end = run({R"(say {"phase":"loading"})", "await resume 3", "file vocals.flac", "file drums.flac",
                          done_line({"vocals", "drums"})},
                         [&] { return playing.load(); });
  // Joined before the checks, since the thread uses locals of this test and destroying a joinable
  // thread ends the program.
  player.join();
  EXPECT_EQ(end, JobEnd::done());
  EXPECT_EQ(log_lines("control"), (std::vector<std::string>{"pause", "resume", "pause", "resume", "pause", "resume"}));
  std::vector<std::string> turns;
  for (const auto& e : reporter.events) {
    // Keeps just the notes about waiting and resuming; substr(5) drops the leading "note ".
    if (e == "note Waiting while you play" || e == "note Separating") turns.push_back(e.substr(5));
  }
  EXPECT_EQ(turns, (std::vector<std::string>{"Waiting while you play", "Separating", "Waiting while you play",
                                             "Separating", "Waiting while you play", "Separating"}));
}

// The site ends the job while the worker waits for the project: the job says "cancel", waits for
// the worker and stops, with nothing more reported.
TEST_F(SeparateJob, TheSiteEndingTheJobCancelsTheWorker) {
  // Leaves time for the pause to reach the worker before the repeated report brings the site's
  // answer; the control log below expects "pause" first.
  timing.keep_alive = 150ms;
  reporter.progress_answer = [this](float) {
    // The first sign of life after the loading line is answered by ending the job.
    return SiteAnswer(reporter.starting("progress 10").size() >= 2);
  };
  // The project never stops playing, so the cancel has to reach a paused worker. The exit status 2
  // that follows is not reported as a failure, because the job was already ending.
  const JobEnd end = run({R"(say {"phase":"loading"})", "await cancel 1", "exit 2"}, [] { return true; });
  EXPECT_EQ(end, JobEnd::stopped());
  EXPECT_EQ(log_lines("control"), (std::vector<std::string>{"pause", "cancel"}));
  EXPECT_EQ(reporter.starting("fail"), std::vector<std::string>{});
  EXPECT_EQ(reporter.starting("upload"), std::vector<std::string>{});
  EXPECT_EQ(reporter.starting("finish"), std::vector<std::string>{});
}

// A cancelled worker that does not end is killed after a bounded wait; the job still stops.
TEST_F(SeparateJob, ACancelledWorkerThatHangsIsKilled) {
  timing.keep_alive = 100ms;
  // This worker never ends by itself, so the test lasts at least this long; a short wait keeps it
  // quick.
  timing.cancel_grace = 300ms;
  reporter.progress_answer = [this](float) { return SiteAnswer(reporter.starting("progress 10").size() >= 2); };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run({R"(say {"phase":"loading"})", "hang"}), JobEnd::stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The project is not playing here, so the cancel comes without a pause before it.
  EXPECT_EQ(log_lines("control"), std::vector<std::string>{"cancel"});
}

// A line the reader cannot take (it is not UTF-8) while the worker waits paused: the reader stops,
// the job closes the worker's input, which cancels it, and the job ends with the worker's exit; a
// worker that ignores the closed input is killed after the same bounded wait as a cancel.
TEST_F(SeparateJob, AnUnreadableLineWhileTheWorkerWaitsPausedEndsTheJob) {
  struct Case {
    std::string after;  // what the worker does after the unreadable line
    // Long for the worker that ends by itself, so that its exit code 2 cannot be cut off by a
    // kill; short for the one that hangs, whose kill leaves no exit code.
    std::chrono::milliseconds grace;
    std::string error;
  };
  const std::vector<Case> cases{
      {"await resume 1", 30s, "the separation stopped unexpectedly (exit code 2)"},
      {"hang", 300ms, "the separation stopped unexpectedly (exit code none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    timing.cancel_grace = c.grace;
    reporter.events.clear();
    // The second case must find only its own "pause" in the log.
    std::filesystem::remove(dir / "log" / "control");
    const auto started = std::chrono::steady_clock::now();
    // The unreadable line is an ordinary literal, not a raw one, so that \xff and \xfe become real
    // bytes; neither can occur in UTF-8.
    const JobEnd end =
        run({R"(say {"phase":"loading"})", "await pause 1", "say \xff\xfe{\"phase\"", c.after}, [] { return true; });
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.grace + 20s);
    EXPECT_EQ(end, JobEnd::failed(c.error));
    // Closing the input sends no "cancel" line, so the pause remains the last thing the worker was
    // told.
    EXPECT_EQ(log_lines("control"), std::vector<std::string>{"pause"});
    EXPECT_EQ(reporter.events.back(), "fail " + c.error);
  }
}

// Four stems upload at 90, 92.25, 94.5 and 96.75; the first sends nothing after 90, and the site
// ending the job at an upload's report stops before that upload.
TEST_F(SeparateJob, UploadProgressAndTheSiteEndingTheJob) {
  ticket.stems = {"drums", "bass", "other", "vocals"};
  // Comparing floats for equality works here because 96.75 and the other steps of 9 / 4 = 2.25 are
  // exact in binary.
  reporter.progress_answer = [](float p) { return SiteAnswer(p == 96.75f); };
  const JobEnd end = run({R"(say {"phase":"separating","progress":1})", "file drums.flac", "file bass.flac",
                          "file other.flac", "file vocals.flac", done_line({"drums", "bass", "other", "vocals"})});
  EXPECT_EQ(end, JobEnd::stopped());
  EXPECT_EQ(reporter.starting("progress"),
            (std::vector<std::string>{"progress 1", "progress 9", "progress 90", "progress 92.25", "progress 94.5",
                                      "progress 96.75"}));
  // Vocals is absent because its report, 96.75, is the one the site answers by ending the job.
  EXPECT_EQ(reporter.starting("upload"), (std::vector<std::string>{"upload drums: stem drums.flac",
                                                                    "upload bass: stem bass.flac",
                                                                    "upload other: stem other.flac"}));
  EXPECT_EQ(reporter.starting("finish"), std::vector<std::string>{});
}

// The site ending the job while a stem goes up in parts stops the job there: no failure, no
// further upload, no finish.
TEST_F(SeparateJob, TheSiteEndingTheJobDuringAnUploadStopsIt) {
  // True from an upload means the site has ended the job, not that the stem was stored. Drums,
  // next in the ticket, must not start.
  reporter.upload_answer = [](std::string_view stem) { return SiteAnswer(stem == "vocals"); };
  EXPECT_EQ(run({"file vocals.flac", "file drums.flac", done_line({"vocals", "drums"})}), JobEnd::stopped());
  EXPECT_EQ(reporter.starting("upload"), std::vector<std::string>{"upload vocals: stem vocals.flac"});
  EXPECT_EQ(reporter.starting("fail"), std::vector<std::string>{});
  EXPECT_EQ(reporter.starting("finish"), std::vector<std::string>{});
}

// Progress is held between 0 and 1, so 1.7 counts as 100 % and -1 as 0 %, as does a missing value.
// The job's own progress never goes back, so nothing follows "progress 90". An unknown phase is
// shown as written, and a line without a phase is passed over. The first done line names no stems
// and is treated as a mere phase; its 2 seconds are not carried over, hence "finish 0".
TEST_F(SeparateJob, OddProgressAndPhases) {
  ticket.stems = {};
  EXPECT_EQ(run({
                R"(say {"phase":"separating","progress":1.7})",
                R"(say {"phase":"separating","progress":-1})",
                R"(say {"phase":"separating"})",
                R"(say {"phase":"Loading"})",
                R"(say {"phase":"done","seconds":2})",
                R"(say {"progress":0.9})",
                R"(say {"phase":"done","stems":{}})",
            }),
            JobEnd::done());
  // Skips the four events before the worker's first line: two notes, "progress 1" and "progress
  // 9".
  std::vector<std::string> course(reporter.events.begin() + 4, reporter.events.end());
  EXPECT_EQ(course, (std::vector<std::string>{"note Separating · 100 %", "progress 90", "note Separating · 0 %",
                                              "note Separating · 0 %", "note Loading", "note done", "finish 0"}));
}

}  // namespace
