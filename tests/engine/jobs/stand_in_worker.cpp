// A stand-in for the separation worker that plays a script, so that tests of the separation job
// can make it say, wait, write and end exactly as they need.
//
// HARMALUX_TEST_WORKER_SCRIPT names the script; HARMALUX_TEST_WORKER_LOG a folder where it keeps
// the job line ("job") and every control line it reads ("control", one a line). Script lines:
//   unread              (first line only) end with status 0 before reading anything
//   say TEXT            print TEXT as a line; "{out}" stands for the job's outputDir
//   file NAME           write a small file NAME in outputDir
//   input NAME          copy the job's input file to NAME in outputDir
//   link NAME TARGET    make NAME in outputDir a symbolic link to TARGET
//   sleep MS
//   await LINE COUNT    wait until LINE has come COUNT times in all (the input's end: status 2)
//   hang                sleep for ever, whatever comes
//   crash               end by SIGKILL
//   exit CODE
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"

namespace {

std::mutex lock;
std::condition_variable arrived;
std::vector<std::string> controls;
bool input_ended = false;

std::string read_line(int fd, bool& ended) {
  std::string line;
  char c = 0;
  while (true) {
    const ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) {
      ended = true;
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

void append(const std::filesystem::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app);
  out << line << '\n';
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

int main() {
  const char* script_path = std::getenv("HARMALUX_TEST_WORKER_SCRIPT");
  const char* log_dir = std::getenv("HARMALUX_TEST_WORKER_LOG");
  if (!script_path || !log_dir) return 100;
  const std::filesystem::path log(log_dir);
  std::ifstream script_file(script_path);
  std::vector<std::string> script;
  for (std::string line; std::getline(script_file, line);) script.push_back(line);
  if (!script.empty() && script.front() == "unread") return 0;

  bool ended = false;
  const std::string job = read_line(0, ended);
  append(log / "job", job);
  std::string out;
  std::string input;
  if (const auto document = harmalux::json::parse(job)) {
    if (const auto* dir = document->find("outputDir")) out = std::string(dir->as_string());
    if (const auto* file = document->find("input")) input = std::string(file->as_string());
  }
  std::thread([log] {
    while (true) {
      bool end = false;
      const std::string line = read_line(0, end);
      if (end) break;
      append(log / "control", line);
      std::scoped_lock hold(lock);
      controls.push_back(line);
      arrived.notify_all();
    }
    std::scoped_lock hold(lock);
    input_ended = true;
    arrived.notify_all();
  }).detach();

  for (const std::string& step : script) {
    std::istringstream words(step);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (verb == "say") {
      std::cout << replace_all(rest, "{out}", out) << '\n' << std::flush;
    } else if (verb == "file") {
      std::ofstream(std::filesystem::path(out) / rest) << "stem " << rest;
    } else if (verb == "input") {
      std::filesystem::copy_file(input, std::filesystem::path(out) / rest);
    } else if (verb == "link") {
      std::istringstream parts(rest);
      std::string name, target;
      parts >> name >> target;
      std::filesystem::create_symlink(target, std::filesystem::path(out) / name);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (verb == "await") {
      std::istringstream parts(rest);
      std::string line;
      std::size_t count = 0;
      parts >> line >> count;
      std::unique_lock hold(lock);
      arrived.wait(hold, [&] {
        std::size_t seen = 0;
        for (const auto& c : controls) seen += c == line;
        return seen >= count || input_ended;
      });
      std::size_t seen = 0;
      for (const auto& c : controls) seen += c == line;
      if (seen < count) return 2;
    } else if (verb == "hang") {
      while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (verb == "crash") {
      ::raise(SIGKILL);
    } else if (verb == "exit") {
      std::cout.flush();
      std::_Exit(std::stoi(rest));
    }
  }
  return 0;
}
