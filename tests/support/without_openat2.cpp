#include "support/without_openat2.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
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

struct Refusal {
  unsigned call, error;
};

Refusal refusal_of(Withheld what) {
  switch (what) {
    case Withheld::openat2_missing: return {SYS_openat2, ENOSYS};
    case Withheld::openat2_forbidden: return {SYS_openat2, EPERM};
    case Withheld::renameat2_unsupported: return {SYS_renameat2, EINVAL};
    case Withheld::renameat2_missing: return {SYS_renameat2, ENOSYS};
    case Withheld::renameat2_forbidden: return {SYS_renameat2, EPERM};
    case Withheld::flock_no_lock_service: return {SYS_flock, ENOLCK};
    case Withheld::flock_missing: return {SYS_flock, ENOSYS};
    case Withheld::flock_unsupported: return {SYS_flock, EOPNOTSUPP};
  }
  return {SYS_openat2, ENOSYS};
}

// In a fresh child, before anything else: only async-signal-safe calls.
bool withhold(Withheld what) {
  const Refusal refusal = refusal_of(what);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refusal.call, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | refusal.error),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The answer of the call in this process, with arguments a working call refuses otherwise.
int answer_of(unsigned call) {
  if (call == SYS_renameat2) {
    // Both names missing: a working call answers ENOENT. The call itself: glibc's wrapper
    // turns ENOSYS into EINVAL.
    return syscall(SYS_renameat2, AT_FDCWD, "/nonexistent-kelvo-a", AT_FDCWD, "/nonexistent-kelvo-b",
                   RENAME_NOREPLACE) < 0
               ? errno
               : 0;
  }
  if (call == SYS_flock) {
    // Not an open file: a working call answers EBADF.
    return flock(-1, LOCK_EX | LOCK_NB) < 0 ? errno : 0;
  }
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  const long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  if (fd >= 0) close(static_cast<int>(fd));
  return fd < 0 ? errno : 0;
}

// The call answers as `what` makes it.
bool withheld_here(Withheld what) {
  const Refusal refusal = refusal_of(what);
  return answer_of(refusal.call) == static_cast<int>(refusal.error);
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

bool flock_withheld_here() { return answer_of(SYS_flock) != EBADF; }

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
