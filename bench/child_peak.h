#pragma once
// Runs a child and measures its own peak resident memory. A child's ru_maxrss starts at
// the high-water mark of the process it was forked or spawned from (the kernel keeps the
// old address space's mark across exec), so a large benchmark process would show up in
// every child's figure. The child is therefore started by a launcher (bench_launcher,
// beside the benchmark), a fresh process linked to libc alone, whose small address
// space is all a child can inherit. It reports the child's figures and its own floor.
//
//   kelvo_bench::ChildRun run = kelvo_bench::run_child({program, args...});
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kelvo_bench {

struct ChildRun {
  bool ok = false;
  double seconds = 0;      // wall time, launcher included (a few ms)
  double cpu_seconds = 0;  // user + system time of the child
  double peak_mib = 0;     // the child's ru_maxrss
  double floor_mib = 0;    // the launcher's own high-water mark: no child figure can be below it
};

inline long own_hwm_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  return 0;
}

// Runs argv through the launcher and waits for it.
inline ChildRun run_child(const std::vector<std::string>& argv) {
  static const std::string launcher = [] {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + "bench_launcher";
  }();
  std::vector<std::string> full = {launcher};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (pipe(report) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(report[1]);
  ChildRun run;
  if (spawned != 0) {
    close(report[0]);
    return run;
  }
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int ok = 0;
  long peak = 0, floor = 0;
  if (std::sscanf(text.c_str(), "%d %ld %ld %lf", &ok, &peak, &floor, &run.cpu_seconds) != 4) return {};
  run.ok = ok == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_mib = peak / 1024.0;  // KiB on Linux
  run.floor_mib = floor / 1024.0;
  return run;
}

// For checking the above: KELVO_BENCH_BALLAST_MIB=<n> makes the benchmark itself hold
// and touch n MiB before it starts any child.
inline void hold_ballast() {
  const char* mib = getenv("KELVO_BENCH_BALLAST_MIB");
  if (!mib || atol(mib) <= 0) return;
  std::size_t size = static_cast<std::size_t>(atol(mib)) << 20;
  static std::vector<char> ballast;
  ballast.assign(size, 1);
  std::printf("holding %ld MiB in the benchmark process (peak %.0f MiB)\n", atol(mib), own_hwm_kib() / 1024.0);
}

}  // namespace kelvo_bench
