#include "shell/gtk/web_downloads.h"

#include <string_view>

namespace kelvo_app::shell::gtk {

namespace {

// WebKit's own reading: the disposition type before any parameter.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* value = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!value) return false;
  std::string_view type(value);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && g_ascii_isspace(type.front())) type.remove_prefix(1);
  while (!type.empty() && g_ascii_isspace(type.back())) type.remove_suffix(1);
  return type.size() == 10 && g_ascii_strncasecmp(type.data(), "attachment", 10) == 0;
}

// Only responses are judged here: navigations stay with the window's own rules.
// WebKit's default turns an attachment into a download; it is refused instead,
// as is anything the view cannot show.
gboolean on_response_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_mime_type_supported(response_decision) &&
      !is_attachment(webkit_response_policy_decision_get_response(response_decision)))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A download that begins anyway (an <a download> click, the context menu) gets no
// destination, so nothing is ever written, and ends at once.
gboolean on_decide_destination(WebKitDownload* download, char*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  webkit_download_cancel(download);
}

}  // namespace

void refuse_web_downloads(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_response_policy), nullptr);
  WebKitNetworkSession* session = webkit_web_view_get_network_session(view);
  static constexpr const char* kWatched = "kelvo-downloads-refused";
  if (!session || g_object_get_data(G_OBJECT(session), kWatched)) return;
  g_object_set_data(G_OBJECT(session), kWatched, GINT_TO_POINTER(1));
  g_signal_connect(session, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace kelvo_app::shell::gtk
