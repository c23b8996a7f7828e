// The smallest WebKitGTK 6.0 program that serves one page from a custom scheme; the
// page's script reports to stdout through a request once it has loaded and painted, at
// the same moment as the probes of the program.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ready_script.h"

namespace {
const std::string kPage = "<!doctype html><meta charset=utf-8><body style='background:#1c1c1e'><script>" +
                          kelvo_bench::ready_script("/", "fetch('min://localhost/ready')") + "</script>";

void answer(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && std::strcmp(path, "/ready") == 0) {
    std::printf("READY\n");
    std::fflush(stdout);
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage.data(), static_cast<gssize>(kPage.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(kPage.size()), "text/html");
  g_object_unref(stream);
}
}  // namespace

int main() {
  gtk_init();
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "min", answer, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context), "min");
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  gtk_window_maximize(GTK_WINDOW(window));  // as the program's main window
  gtk_window_present(GTK_WINDOW(window));
  webkit_web_view_load_uri(view, "min://localhost/");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
}
