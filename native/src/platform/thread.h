#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fatal.h"

namespace kelvo_app::platform {

// Starts a thread with the default stack, for the caller to join. A refused start is fatal.
template <class Body>
std::thread start_thread(Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

// Starts a detached thread with the default stack. A refused start is fatal.
void spawn_detached(std::function<void()> body);

// Runs body on a new named thread with the given reserved stack and waits for it.
// False (with the system's description in *error) when the thread cannot be started.
bool run_joined_with_stack(std::size_t stack_bytes, const char* name, std::function<void()> body,
                           std::string* error);

}  // namespace kelvo_app::platform
