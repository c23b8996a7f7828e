#pragma once
// Older kernels and strict seccomp profiles have no openat2: code that confines names
// with it must then fall back. These run a test binary's own cases on that path.
#include <string>

namespace kelvo_test {

// True when openat2 answers ENOSYS in a child that carries the filter below.
bool openat2_can_be_withheld();

// True in a process where openat2 answers ENOSYS (as in the child below).
bool openat2_withheld_here();

// Runs this test executable again with --gtest_filter=filter in a child whose openat2
// answers ENOSYS (a seccomp filter, kept across exec), with the environment this
// executable started with. Its exit status (128 + signal when
// killed, -1 when it could not start); its output goes to this test's output.
int run_self_without_openat2(const std::string& filter);

}  // namespace kelvo_test
