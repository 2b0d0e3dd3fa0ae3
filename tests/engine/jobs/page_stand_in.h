#pragma once
// The stand-in browser for render-page tests: a script of what its render page does, and the
// environment that makes the jobs start it. Also the look at /proc that tells whether anything a
// browser started still runs.

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "test_paths.h"

namespace page_stand_in {

class StandInBrowser {
 public:
  // `script` holds one command a line (see page_stand_in.cpp).
  StandInBrowser(const std::string& name, const std::string& script) {
    const auto dir = harmalux::testing::scratch_dir("page-" + name);
    script_ = dir / "page.txt";
    arguments_ = dir / "arguments.txt";
    std::ofstream(script_) << script;
    env_.set("HARMALUX_CHROME", HARMALUX_PAGE_STAND_IN);
    env_.set("HARMALUX_STAND_IN_PAGE", script_.string());
    env_.set("HARMALUX_STAND_IN_ARGS", arguments_.string());
  }

  // The arguments the browser was started with, one an element.
  std::vector<std::string> arguments() const {
    std::ifstream in(arguments_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  harmalux::testing::ScopedEnv env_;
  std::filesystem::path script_;
  std::filesystem::path arguments_;
};

// Processes not yet exited whose command line mentions the text.
inline std::vector<int> live_processes_mentioning(const std::string& text) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc");
  while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    std::ifstream cmdline(base + "/cmdline");
    std::stringstream all;
    all << cmdline.rdbuf();
    if (all.str().find(text) == std::string::npos) continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') found.push_back(std::stoi(entry->d_name));
  }
  if (dir) ::closedir(dir);
  return found;
}

// Children of this process that have exited but were never waited for.
inline int unreaped_children() {
  int count = 0;
  DIR* dir = ::opendir("/proc");
  while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    int parent = 0;
    fields >> state >> parent;
    if (state == 'Z' && parent == ::getpid()) ++count;
  }
  if (dir) ::closedir(dir);
  return count;
}

}  // namespace page_stand_in
