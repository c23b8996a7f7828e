// A bare WebKitGTK 6.0 program showing the program's own page: the same embedded files,
// served by the same asset code through the same custom scheme, but none of the
// program's native code or injected scripts. It reports when the downloader page has
// loaded and painted, as the program's probe does.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <string>

#include "config/asset_store.h"
#include "config/asset_table.h"
#include "ready_script.h"

namespace {

constexpr const char* kReadyUrl = "kelvo://localhost/__bench_ready";

void answer(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == kReadyUrl) {
    std::printf("READY\n");
    std::fflush(stdout);
  }
  auto response = kelvo_app::config::serve_asset_request(kelvo_app::config::embedded_asset_table(), uri);
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(response.body.size()),
                                   response.content_type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main() {
  gtk_init();
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "kelvo", answer, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kelvo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kelvo");
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  std::string probe = kelvo_bench::ready_script(kelvo_bench::kDownloaderPath, std::string("fetch('") + kReadyUrl + "')");
  WebKitUserScript* script = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  gtk_window_maximize(GTK_WINDOW(window));  // as the program's main window
  gtk_window_present(GTK_WINDOW(window));
  webkit_web_view_load_uri(view, "kelvo://localhost/index.html");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
}
