#include "shell/gtk/window_fit.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

#include <algorithm>
#include <optional>

namespace kelvo_app::shell::gtk {
namespace {

struct Sizes {
  int width, height, min_width, min_height;
  GtkWidget* content;
  GdkToplevelState state = GdkToplevelState(0);  // as last seen, to tell focus changes apart
};

struct Space {
  int width, height;
};

// The window manager's frame around the window (left+right, top+bottom) in logical pixels;
// nothing known yet, or no window manager, gives none.
Space frame_extents(GdkSurface* surface) {
  GdkDisplay* display = gdk_surface_get_display(surface);
  if (!GDK_IS_X11_DISPLAY(display) || !GDK_IS_X11_SURFACE(surface) || gdk_surface_is_destroyed(surface) ||
      !gdk_surface_get_mapped(surface))
    return {0, 0};
  Display* x = gdk_x11_display_get_xdisplay(display);
  // The window can go away on the server while the question is on its way.
  gdk_x11_display_error_trap_push(display);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(x, gdk_x11_surface_get_xid(surface),
                                  gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS"), 0, 4,
                                  False, XA_CARDINAL, &type, &format, &count, &left, &data);
  Space frame{0, 0};
  if (status == Success && type == XA_CARDINAL && format == 32 && count == 4) {
    const auto* sides = reinterpret_cast<const long*>(data);
    int scale = std::max(1, gdk_surface_get_scale_factor(surface));
    frame = {static_cast<int>((sides[0] + sides[1] + scale - 1) / scale),
             static_cast<int>((sides[2] + sides[3] + scale - 1) / scale)};
  }
  if (data) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(display);
  return frame;
}

// Room for the window's inner area: the work area of the window's monitor (the first
// monitor before it is shown) less the frame; nothing when no monitor is known.
std::optional<Space> room(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  GdkMonitor* monitor = nullptr;
  if (surface && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    monitor = gdk_display_get_monitor_at_surface(display, surface);
    if (monitor) g_object_ref(monitor);
  }
  if (!monitor) {
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) > 0) monitor = GDK_MONITOR(g_list_model_get_item(monitors, 0));
  }
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  if (GDK_IS_X11_MONITOR(monitor)) {
    gdk_x11_monitor_get_workarea(monitor, &area);
  } else {
    gdk_monitor_get_geometry(monitor, &area);
  }
  g_object_unref(monitor);
  Space frame = surface ? frame_extents(surface) : Space{0, 0};
  return Space{area.width - frame.width, area.height - frame.height};
}

void apply(GtkWindow* window, const Sizes& sizes) {
  auto space = room(window);
  if (!space || space->width <= 0 || space->height <= 0) return;
  int min_width = std::min(sizes.min_width, space->width), min_height = std::min(sizes.min_height, space->height);
  int now_width = -1, now_height = -1;
  gtk_widget_get_size_request(sizes.content, &now_width, &now_height);
  if (now_width != min_width || now_height != min_height)
    gtk_widget_set_size_request(sizes.content, min_width, min_height);
  if (!gtk_widget_get_mapped(GTK_WIDGET(window))) {
    gtk_window_set_default_size(window, std::min(sizes.width, space->width), std::min(sizes.height, space->height));
  }
}

void on_surface_changed(GdkSurface*, gpointer, gpointer data) {
  auto* window = GTK_WINDOW(data);
  if (auto* sizes = static_cast<Sizes*>(g_object_get_data(G_OBJECT(window), "kelvo-fit"))) apply(window, *sizes);
}

// Focus comes and goes often and changes neither the frame nor the monitor.
void on_state_changed(GdkSurface* surface, gpointer, gpointer data) {
  auto* window = GTK_WINDOW(data);
  auto* sizes = static_cast<Sizes*>(g_object_get_data(G_OBJECT(window), "kelvo-fit"));
  if (!sizes) return;
  const GdkToplevelState state = gdk_toplevel_get_state(GDK_TOPLEVEL(surface));
  const bool only_focus = ((state ^ sizes->state) & ~GDK_TOPLEVEL_STATE_FOCUSED) == 0;
  sizes->state = state;
  if (!only_focus) apply(window, *sizes);
}

void on_realize(GtkWidget* widget, gpointer) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  // The frame and the monitor are known once the window manager has taken the window.
  g_signal_connect_object(surface, "notify::mapped", G_CALLBACK(on_surface_changed), widget, G_CONNECT_DEFAULT);
  g_signal_connect_object(surface, "enter-monitor", G_CALLBACK(on_surface_changed), widget, G_CONNECT_DEFAULT);
  g_signal_connect_object(surface, "notify::state", G_CALLBACK(on_state_changed), widget, G_CONNECT_DEFAULT);
}

}  // namespace

void fit_to_work_area(GtkWindow* window, GtkWidget* content, int width, int height, int min_width,
                      int min_height) {
  auto* sizes = new Sizes{width, height, min_width, min_height, content};
  g_object_set_data_full(G_OBJECT(window), "kelvo-fit", sizes, [](gpointer p) { delete static_cast<Sizes*>(p); });
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
  apply(window, *sizes);
}

}  // namespace kelvo_app::shell::gtk
