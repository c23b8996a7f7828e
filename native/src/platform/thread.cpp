/*
 * Like start_thread, a refused start is fatal; the thread is then detached.
 */
#include "platform/thread.h"

namespace kelvo_app::platform {

void spawn_detached(std::function<void()> body) { start_thread(std::move(body)).detach(); }

}  // namespace kelvo_app::platform
