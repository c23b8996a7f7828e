#include "platform/thread.h"

#include <string>
#include <system_error>
#include <thread>

#include "platform/fatal.h"

namespace kelvo_app::platform {

void spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace kelvo_app::platform
