// Starting the program (or a stand-in) as a window test's child, and waiting for its end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_test {

// Runs argv[0] in a process group of its own (the web processes join it, so a test can
// end them all), with HOME and the XDG folders below `home`, the given session bus and
// the window tests' display settings. The child dies with the test.
pid_t start_program(std::vector<std::string> argv, const std::filesystem::path& home, const std::string& bus);

// The child's exit status (128 + signal when killed), or -1 when it did not end in time
// (seconds on a quiet machine, more under load).
int wait_exit(pid_t pid, int seconds);

}  // namespace kelvo_test
