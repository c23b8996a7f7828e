#include "shell/gtk/ui_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace kelvo_app::shell::gtk {

namespace {

// One queue and at most one pending source: a single FIFO for every thread, so
// scripts evaluate in hand-over order whatever thread handed them over.
std::mutex queue_lock;
std::deque<std::function<void()>> queue;
bool drain_pending = false;

// A burst (a tool printing thousands of lines) is handed over in slices, below the
// priority of redraws, so the window keeps painting and answering input meanwhile.
constexpr gint64 kSliceMicroseconds = 8000;
constexpr int kDrainPriority = G_PRIORITY_HIGH_IDLE + 30;

gboolean drain(gpointer) {
  const gint64 start = g_get_monotonic_time();
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(queue_lock);
      if (queue.empty()) {
        drain_pending = false;
        return G_SOURCE_REMOVE;
      }
      if (g_get_monotonic_time() - start > kSliceMicroseconds) return G_SOURCE_CONTINUE;
      work = std::move(queue.front());
      queue.pop_front();
    }
    work();
  }
}

}  // namespace

void post_to_ui(std::function<void()> work) {
  std::lock_guard lock(queue_lock);
  queue.push_back(std::move(work));
  if (!drain_pending) {
    drain_pending = true;
    g_idle_add_full(kDrainPriority, drain, nullptr, nullptr);
  }
}

}  // namespace kelvo_app::shell::gtk
