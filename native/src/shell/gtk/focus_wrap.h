#pragma once
// The keyboard focus of a window that holds one web view.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace kelvo_app::shell::gtk {

// When Tab (or Shift+Tab) walks past the page's last (first) control, the page hands the
// focus to GTK, which has nothing else to give it to in this window: it lands on nothing,
// or on a hidden text widget of the web view that swallows every later key. Instead the
// focus wraps round inside the page, to its first (last) control, as in a browser.
void wrap_keyboard_focus(GtkWindow* window, WebKitWebView* view);

}  // namespace kelvo_app::shell::gtk
