// Starts one program and reports on fd 3, in one line: "<ok> <peak KiB> <own peak KiB>
// <CPU seconds>", the child's ru_maxrss and user + system time, and this launcher's own
// high-water mark as the program started (a child's figure can never be below it).
// Linked to libc alone and touching little, so that floor stays small.
//   bench_launcher <program> [args...]
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

long own_hwm_kib() {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof line, status))
    if (strncmp(line, "VmHWM:", 6) == 0) kib = atol(line + 6);
  fclose(status);
  return kib;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  fcntl(3, F_SETFD, FD_CLOEXEC);  // the report pipe is not the child's
  long floor = own_hwm_kib();
  pid_t pid;
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 127;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 127;
  dprintf(3, "%d %ld %ld %.6f\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0, usage.ru_maxrss, floor,
          seconds(usage.ru_utime) + seconds(usage.ru_stime));
  return 0;
}
