#pragma once
#include <string>

namespace kelvo_test {

// Runs a shell command line and returns what it printed on standard output.
std::string command_output(const std::string& command);

}  // namespace kelvo_test
