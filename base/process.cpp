#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace harmalux {

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

namespace {

struct Child {
  pid_t pid = 0;
  pid_t group = 0;
};

// The processes whose parent is this one, from /proc/PID/stat ("pid (name) state ppid pgrp ...";
// the name may hold anything, so the fields are read after its last parenthesis).
std::vector<Child> children() {
  std::vector<Child> found;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    long group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) continue;
    if (parent == self) found.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(group)});
  }
  ::closedir(dir);
  return found;
}

}  // namespace

void end_children() {
  // A job thread may start another child while this runs: look again until none is left.
  for (int round = 0; round < 100; ++round) {
    const auto found = children();
    if (found.empty()) return;
    for (const Child& child : found) {
      if (child.group == child.pid) ::kill(-child.pid, SIGKILL);
      ::kill(child.pid, SIGKILL);
    }
    for (const Child& child : found) {
      // Its owner may reap it first: then there is nothing left to wait for.
      while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace harmalux
