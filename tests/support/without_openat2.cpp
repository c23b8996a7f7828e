#include "support/without_openat2.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

extern char** environ;

namespace kelvo_test {

namespace {

// The environment as the executable started with it: cases change variables for
// themselves (TMPDIR, HOME) and may leave them pointing at folders they removed.
const std::vector<std::string> start_environment = [] {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  return entries;
}();

// In a fresh child, before anything else: only async-signal-safe calls.
bool withhold(Withheld what) {
  const unsigned call = what == Withheld::renameat2_unsupported ? SYS_renameat2 : SYS_openat2;
  const unsigned error = what == Withheld::openat2_missing ? ENOSYS : what == Withheld::openat2_forbidden ? EPERM : EINVAL;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The call answers as `what` makes it.
bool withheld_here(Withheld what) {
  if (what == Withheld::renameat2_unsupported) {
    // Both names missing: a working call answers ENOENT.
    return renameat2(AT_FDCWD, "/nonexistent-kelvo-a", AT_FDCWD, "/nonexistent-kelvo-b", RENAME_NOREPLACE) < 0 &&
           errno == EINVAL;
  }
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  const long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  if (fd >= 0) close(static_cast<int>(fd));
  return fd < 0 && errno == (what == Withheld::openat2_missing ? ENOSYS : EPERM);
}

int wait_for(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool openat2_withheld_here() {
  return withheld_here(Withheld::openat2_missing) || withheld_here(Withheld::openat2_forbidden);
}

bool can_withhold(Withheld what) {
  const pid_t pid = fork();
  if (pid == 0) _exit(withhold(what) && withheld_here(what) ? 0 : 1);
  return wait_for(pid) == 0;
}

int run_self_withholding(const std::string& filter, Withheld what) {
  std::string self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return -1;
  self.resize(static_cast<std::size_t>(length));
  std::string filter_argument = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), filter_argument.data(), nullptr};
  std::vector<std::string> entries = start_environment;
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (withhold(what)) execve(argv[0], argv, envp.data());
    _exit(127);
  }
  return wait_for(pid);
}

}  // namespace kelvo_test
