#pragma once
#include <functional>

namespace kelvo_app::platform {

// Starts a detached thread with the default stack. A refused start is fatal.
void spawn_detached(std::function<void()> body);

}  // namespace kelvo_app::platform

#include <cstddef>
#include <string>

namespace kelvo_app::platform {

// Runs body on a new named thread with the given reserved stack and waits for it.
// False (with the system's description in *error) when the thread cannot be started.
bool run_joined_with_stack(std::size_t stack_bytes, const char* name, std::function<void()> body,
                           std::string* error);

}  // namespace kelvo_app::platform
