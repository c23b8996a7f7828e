#include "shell/gtk/ui_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace kelvo_app::shell::gtk {

namespace {

// One queue and at most one pending idle source: a single FIFO for every thread,
// so scripts evaluate in hand-over order whatever thread handed them over.
std::mutex queue_lock;
std::deque<std::function<void()>> queue;
bool drain_pending = false;

gboolean drain(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_lock);
    batch.swap(queue);
    drain_pending = false;
  }
  for (auto& work : batch) work();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_ui(std::function<void()> work) {
  std::lock_guard lock(queue_lock);
  queue.push_back(std::move(work));
  if (!drain_pending) {
    drain_pending = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

}  // namespace kelvo_app::shell::gtk
