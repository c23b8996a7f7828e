#include "shell/gtk/focus_wrap.h"

#include <string>

namespace kelvo_app::shell::gtk {

namespace {

// Focuses the first (forward) or last control in the page's sequential focus order:
// positive tab indexes first, then document order; nothing disabled, inert or not shown.
// It runs in a world of its own, so no page script can change what it calls.
// A Tab that reached the page meanwhile has already chosen a control: that one stays.
constexpr const char* kFocusEndScript = R"JS((function (forward) {
  if (document.activeElement && document.activeElement !== document.body) return;
  var candidates = document.querySelectorAll(
      'a[href], area[href], button, input, select, textarea, iframe, summary, [tabindex], [contenteditable]');
  var ranked = [], plain = [];
  for (var i = 0; i < candidates.length; i++) {
    var el = candidates[i];
    if (el.tabIndex < 0 || el.matches(':disabled') || el.closest('[inert]') || el.type === 'hidden') continue;
    if (!el.getClientRects().length || getComputedStyle(el).visibility !== 'visible') continue;
    (el.tabIndex > 0 ? ranked : plain).push(el);
  }
  ranked.sort(function (a, b) { return a.tabIndex - b.tabIndex; });
  var order = ranked.concat(plain);
  var target = forward ? order[0] : order[order.length - 1];
  if (target) target.focus();
})(FORWARD))JS";
constexpr const char* kWorld = "kelvo-focus";
constexpr const char* kWrapKey = "kelvo-focus-wrap";

enum class Tab { None, Forward, Backward };

struct FocusWrap {
  GtkWindow* window;
  WebKitWebView* view;  // nullptr once the view is gone
  Tab last_tab = Tab::None;  // the page's last key press, when it was a Tab
  Tab wrapping = Tab::None;  // a wrap under way, finished once GTK has settled
};

bool is_modifier(guint keyval) {
  return (keyval >= GDK_KEY_Shift_L && keyval <= GDK_KEY_Hyper_R) ||
         (keyval >= GDK_KEY_ISO_Lock && keyval <= GDK_KEY_ISO_Level5_Lock);
}

gboolean on_key_pressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer data) {
  auto* wrap = static_cast<FocusWrap*>(data);
  if (!wrap->view || is_modifier(keyval)) return FALSE;
  const bool tab = keyval == GDK_KEY_Tab || keyval == GDK_KEY_KP_Tab || keyval == GDK_KEY_ISO_Left_Tab;
  if (!tab || gtk_window_get_focus(wrap->window) != GTK_WIDGET(wrap->view))
    wrap->last_tab = Tab::None;
  else
    wrap->last_tab = keyval == GDK_KEY_ISO_Left_Tab || (state & GDK_SHIFT_MASK) ? Tab::Backward : Tab::Forward;
  return FALSE;  // the key goes on to the page
}

// Nothing, or a widget of the web view's own that is not drawn (a dialog or a list of
// choices the page opened is, and keeps its focus).
bool lost_in_view(const FocusWrap& wrap, GtkWidget* focus) {
  // A window on its way out (closed, hidden) loses its focus for good.
  if (!wrap.view || !gtk_widget_get_mapped(GTK_WIDGET(wrap.window))) return false;
  if (!focus) return true;
  if (focus == GTK_WIDGET(wrap.view) || !gtk_widget_is_ancestor(focus, GTK_WIDGET(wrap.view))) return false;
  return !gtk_widget_get_mapped(focus) || gtk_widget_get_width(focus) <= 0 || gtk_widget_get_height(focus) <= 0;
}

// Runs once GTK has settled: it may pass the focus through nothing and a hidden widget.
gboolean finish_wrap(gpointer window) {
  auto* wrap = static_cast<FocusWrap*>(g_object_get_data(G_OBJECT(window), kWrapKey));
  if (!wrap || !wrap->view) return G_SOURCE_REMOVE;
  const bool forward = wrap->wrapping == Tab::Forward;
  wrap->wrapping = Tab::None;
  if (lost_in_view(*wrap, gtk_window_get_focus(wrap->window))) gtk_widget_grab_focus(GTK_WIDGET(wrap->view));
  if (gtk_window_get_focus(wrap->window) != GTK_WIDGET(wrap->view)) return G_SOURCE_REMOVE;
  std::string script = kFocusEndScript;
  script.replace(script.rfind("FORWARD"), 7, forward ? "true" : "false");
  webkit_web_view_evaluate_javascript(wrap->view, script.c_str(), -1, kWorld, nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void on_focus_widget(GObject*, GParamSpec*, gpointer data) {
  auto* wrap = static_cast<FocusWrap*>(data);
  if (!lost_in_view(*wrap, gtk_window_get_focus(wrap->window))) return;
  if (wrap->wrapping == Tab::None) {
    // Only a Tab the page had makes the page hand its focus away.
    if (wrap->last_tab == Tab::None) return;
    wrap->wrapping = wrap->last_tab;
    wrap->last_tab = Tab::None;
    g_idle_add_full(G_PRIORITY_DEFAULT, finish_wrap, g_object_ref(wrap->window), g_object_unref);
  }
  // At once, so that no key meanwhile goes to the hidden widget.
  gtk_widget_grab_focus(GTK_WIDGET(wrap->view));
}

}  // namespace

void wrap_keyboard_focus(GtkWindow* window, WebKitWebView* view) {
  auto* wrap = new FocusWrap{window, view};
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&wrap->view));
  g_object_set_data_full(G_OBJECT(window), kWrapKey, wrap, [](gpointer p) {
    auto* done = static_cast<FocusWrap*>(p);
    if (done->view) g_object_remove_weak_pointer(G_OBJECT(done->view), reinterpret_cast<gpointer*>(&done->view));
    delete done;
  });
  // Seen before the page gets the key.
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key_pressed), wrap);
  gtk_widget_add_controller(GTK_WIDGET(window), keys);
  g_signal_connect(window, "notify::focus-widget", G_CALLBACK(on_focus_widget), wrap);
}

}  // namespace kelvo_app::shell::gtk
