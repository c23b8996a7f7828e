#pragma once
#include <functional>

namespace kelvo_app::platform {

// Starts a detached thread with the default stack. A refused start is fatal.
void spawn_detached(std::function<void()> body);

}  // namespace kelvo_app::platform
