#pragma once
// Older kernels, strict seccomp profiles and some file systems lack a system call the
// code prefers: it must then fall back. These run a test binary's own cases on that path.
#include <string>

namespace kelvo_test {

// A system call refused in the child, with the answer that kernel or filter gives.
enum class Withheld {
  openat2_missing,         // openat2 answers ENOSYS (an older kernel)
  openat2_forbidden,       // openat2 answers EPERM (a container's seccomp profile)
  renameat2_unsupported,   // renameat2 answers EINVAL (NFS, some FUSE file systems)
  renameat2_missing,       // ENOSYS (an older kernel)
  renameat2_forbidden,     // EPERM (a container's seccomp profile)
  flock_no_lock_service,   // flock answers ENOLCK (a network share without its lock service)
  flock_missing,           // ENOSYS
  flock_unsupported,       // EOPNOTSUPP (some FUSE file systems)
};

// True in a process where flock is refused (as in the child below).
bool flock_withheld_here();

// True when the call can be refused in a child (a seccomp filter).
bool can_withhold(Withheld what);

// True in a process where openat2 is refused (as in the child below).
bool openat2_withheld_here();

// Runs this test executable again with --gtest_filter=filter in a child where `what` is
// refused (a seccomp filter, kept across exec), with the environment this executable
// started with. Its exit status (128 + signal when killed, -1 when it could not start);
// its output goes to this test's output.
int run_self_withholding(const std::string& filter, Withheld what);

}  // namespace kelvo_test
