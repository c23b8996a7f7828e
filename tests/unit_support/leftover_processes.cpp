// Part of every unit test executable. A process a test started and a fault left running
// keeps the test's output open, and the test runner would wait for it until its time
// limit. This process adopts every orphan of its own children and, at exit, ends
// whatever of them still runs.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Children of this process (adopted orphans included) that have not ended.
std::vector<pid_t> live_children() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  const std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    // After "(name) ": state, then the parent's pid.
    const char state = text[close + 2];
    const auto parent = text.substr(close + 4, text.find(' ', close + 4) - close - 4);
    if (parent == self && state != 'Z' && state != 'X') found.push_back(pid);
  }
  closedir(proc);
  return found;
}

void end_leftovers() {
  // Ending a child orphans its own children, which come here in turn.
  for (int round = 0; round < 100; ++round) {
    const auto children = live_children();
    if (children.empty()) break;
    for (pid_t pid : children) {
      std::fprintf(stderr, "ending process %d that a test left running\n", static_cast<int>(pid));
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

const bool installed = [] {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  return std::atexit(end_leftovers) == 0;
}();

}  // namespace
