#pragma once
// A window's sizes held within the work area of its monitor: at a high display scale or on
// a small screen the smallest size would otherwise push the window's lower part (and the
// page's end) out of reach. The page scrolls inside instead.
#include <gtk/gtk.h>

namespace kelvo_app::shell::gtk {

// Gives window its default size and content its smallest size, each capped by the space
// the monitor's work area leaves for the window's inner area, and caps them again once the
// window is shown (when its monitor and the window manager's frame are known).
void fit_to_work_area(GtkWindow* window, GtkWidget* content, int width, int height, int min_width,
                      int min_height);

}  // namespace kelvo_app::shell::gtk
