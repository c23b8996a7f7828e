// Part of every unit test executable. A process a test started and a fault left running
// keeps the test's output open, and the test runner would wait for it until its time
// limit. This process adopts every orphan of its own children and, at exit, ends
// whatever of them still runs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
    // Plain reads: a process that ends meanwhile makes the read fail, which a stream
    // would throw for.
    char buffer[1024];
    const int fd = open(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got <= 0) continue;
    const std::string text(buffer, static_cast<std::size_t>(got));
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 4 >= text.size()) continue;
    // After "(name) ": state, then the parent's pid.
    const char state = text[name_end + 2];
    const auto parent = text.substr(name_end + 4, text.find(' ', name_end + 4) - name_end - 4);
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
