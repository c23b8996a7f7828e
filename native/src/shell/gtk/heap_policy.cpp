/*
 * Holds one heap policy and turns it into mallopt settings before any window exists. Each window,
 * once realized, stamps every paint of its frame clock into one shared last_paint time. The first
 * paint with no check pending starts a one-second timeout that keeps firing until a full second
 * has passed since the newest paint, then trims once and clears pending so the next paint can
 * start another.
 */
#include "shell/gtk/heap_policy.h"

#include <malloc.h>

namespace kelvo_app::shell::gtk {

namespace {

// UI thread only.
constexpr guint kStillMilliseconds = 1000;
HeapPolicy policy;
gint64 last_paint = 0;
guint pending = 0;

gboolean trim_once_still(gpointer) {
  // Monotonic time is in microseconds, hence the * 1000. Any paint within the last second
  // postpones the trim by one more tick.
  if (g_get_monotonic_time() - last_paint < gint64{kStillMilliseconds} * 1000) return G_SOURCE_CONTINUE;
  pending = 0;
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void on_after_paint(GdkFrameClock*, gpointer) {
  last_paint = g_get_monotonic_time();
  if (policy.trim_when_still && pending == 0) pending = g_timeout_add(kStillMilliseconds, trim_once_still, nullptr);
}

void on_realize(GtkWidget* window, gpointer) {
  GdkFrameClock* clock = gdk_surface_get_frame_clock(gtk_native_get_surface(GTK_NATIVE(window)));
  // The frame clock exists only once the window has a surface. Connecting with the window as
  // object drops the handler along with the window.
  g_signal_connect_object(clock, "after-paint", G_CALLBACK(on_after_paint), window, G_CONNECT_DEFAULT);
}

}  // namespace

void set_heap_policy(const HeapPolicy& chosen) { policy = chosen; }

void apply_heap_policy() {
  if (policy.mmap_threshold > 0) mallopt(M_MMAP_THRESHOLD, static_cast<int>(policy.mmap_threshold));
  if (policy.mmap_threshold > 0 && policy.trim_threshold > 0)
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(policy.trim_threshold));
}

void trim_heap_when_still(GtkWindow* window) { g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr); }

}  // namespace kelvo_app::shell::gtk
