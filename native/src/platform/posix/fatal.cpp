/*
 * Prints the message to standard error, flushes it so nothing is lost, then aborts the process.
 */
#include <cstdio>
#include <cstdlib>

#include "platform/fatal.h"

namespace kelvo_app::platform {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelvo_app::platform
