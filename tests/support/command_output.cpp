/*
 * Runs a command through popen and collects its standard output in 4 KiB reads; a failed popen
 * yields an empty string.
 */
#include "support/command_output.h"

#include <cstdio>

namespace kelvo_test {

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace kelvo_test
