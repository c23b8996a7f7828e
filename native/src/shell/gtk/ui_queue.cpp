#include "shell/gtk/ui_queue.h"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "util/text.h"

namespace kelvo_app::shell::gtk {

namespace {

// Generic work, or (work empty) a call of function with escaped text for a target.
struct Item {
  std::function<void()> work;
  const void* target = nullptr;
  std::string function;
  std::string escaped;
  Deliver deliver;
};

// One queue and at most one pending source: a single FIFO for every thread, so
// scripts evaluate in hand-over order whatever thread handed them over.
std::mutex queue_lock;
std::condition_variable queue_room;
std::deque<Item> queue;
std::size_t queued_text = 0;
bool drain_pending = false;
bool waiting_for_page = false;  // the head is a call whose target has its limit in flight
bool stopping = false;
std::map<const void*, int> in_flight;

// Default priority, above redraw: while the page animates, the frame clock always has
// redraw work ready, and a source below it would never run. Slices keep painting and
// input going during a burst.
constexpr int kDrainPriority = G_PRIORITY_DEFAULT;
constexpr gint64 kSliceMicroseconds = 8000;
// One call carries at most this much text, a few milliseconds of the page's work.
constexpr std::size_t kMaxCallText = 256 * 1024;
constexpr int kMaxInFlight = 2;
constexpr std::size_t kMaxQueuedText = 8 * 1024 * 1024;

gboolean drain(gpointer);

void schedule_locked() {
  if (drain_pending || waiting_for_page) return;
  drain_pending = true;
  g_idle_add_full(kDrainPriority, drain, nullptr, nullptr);
}

void delivered(const void* target) {
  std::lock_guard lock(queue_lock);
  auto it = in_flight.find(target);
  if (it != in_flight.end() && it->second > 0) --it->second;
  if (waiting_for_page) {
    waiting_for_page = false;
    schedule_locked();
  }
}

gboolean drain(gpointer) {
  const gint64 start = g_get_monotonic_time();
  for (;;) {
    std::unique_lock lock(queue_lock);
    if (queue.empty()) {
      drain_pending = false;
      return G_SOURCE_REMOVE;
    }
    if (g_get_monotonic_time() - start > kSliceMicroseconds) return G_SOURCE_CONTINUE;
    Item item = std::move(queue.front());
    if (item.work) {
      queue.pop_front();
      lock.unlock();
      item.work();
      continue;
    }
    int& sent = in_flight[item.target];
    if (sent >= kMaxInFlight) {
      queue.front() = std::move(item);
      drain_pending = false;
      waiting_for_page = true;
      return G_SOURCE_REMOVE;
    }
    // Lines for the same call were joined as they were queued (post_text_call).
    queue.pop_front();
    queued_text -= item.escaped.size();
    ++sent;
    queue_room.notify_all();
    lock.unlock();
    const void* target = item.target;
    item.deliver(item.function, item.escaped, [target] { delivered(target); });
  }
}

bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace

void post_to_ui(std::function<void()> work) {
  std::lock_guard lock(queue_lock);
  queue.push_back(Item{std::move(work), nullptr, {}, {}, {}});
  schedule_locked();
}

void post_text_call(const void* target, std::string function, std::string_view text, Deliver deliver) {
  std::string escaped;
  util::append_json_escaped(escaped, text);
  std::unique_lock lock(queue_lock);
  if (!on_ui_thread()) queue_room.wait(lock, [] { return stopping || queued_text < kMaxQueuedText; });
  queued_text += escaped.size();
  // Joined where it waits: a flood of short lines costs its text, not an item per line.
  if (!queue.empty()) {
    Item& last = queue.back();
    if (!last.work && last.target == target && last.function == function &&
        last.escaped.size() + escaped.size() <= kMaxCallText) {
      last.escaped += escaped;
      schedule_locked();
      return;
    }
  }
  queue.push_back(Item{{}, target, std::move(function), std::move(escaped), std::move(deliver)});
  schedule_locked();
}

void forget_target(const void* target) {
  std::lock_guard lock(queue_lock);
  in_flight.erase(target);
  if (waiting_for_page) {
    waiting_for_page = false;
    schedule_locked();
  }
}

void stop_ui_queue_waits() {
  std::lock_guard lock(queue_lock);
  stopping = true;
  queue_room.notify_all();
}

}  // namespace kelvo_app::shell::gtk
