/*
 * Gets a window's compiled main-frame content filter from WebKit's filter store, keyed by window
 * label plus a SHA-256 of the rule text. Each asynchronous store call reports into a Pending on
 * the caller's stack, and wait() turns the main loop until done, so every helper returns with its
 * answer. A saved match is loaded; otherwise the text is compiled and saved, and the window's
 * other entries are removed.
 */
#include "shell/gtk/content_rules.h"

#include "shell/gtk/main_frame_rules.h"

namespace kelvo_app::shell::gtk {

namespace {

// A store call's outcome, waited for on the UI thread's loop.
struct Pending {
  bool done = false;
  WebKitUserContentFilter* filter = nullptr;
  gchar** identifiers = nullptr;
  std::string error;

  // Each iteration may dispatch any ready source of the default context, not only this store
  // callback.
  void wait() {
    while (!done) g_main_context_iteration(nullptr, TRUE);
  }
  void take_error(GError* e) {
    if (!e) return;
    error = e->message;
    g_error_free(e);
  }
};

WebKitUserContentFilterStore* as_store(GObject* object) { return WEBKIT_USER_CONTENT_FILTER_STORE(object); }

WebKitUserContentFilter* load(WebKitUserContentFilterStore* store, const std::string& identifier) {
  Pending pending;
  webkit_user_content_filter_store_load(
      store, identifier.c_str(), nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* e = nullptr;
        // A failed load is not reported: the null filter sends main_frame_filter on to compile.
        p->filter = webkit_user_content_filter_store_load_finish(as_store(object), result, &e);
        p->take_error(e);  // missing, or saved by another WebKit version
        p->done = true;
      },
      &pending);
  pending.wait();
  return pending.filter;
}

WebKitUserContentFilter* compile(WebKitUserContentFilterStore* store, const std::string& identifier,
                                 const std::string& source, std::string* error) {
  Pending pending;
  GBytes* bytes = g_bytes_new(source.data(), source.size());
  webkit_user_content_filter_store_save(
      store, identifier.c_str(), bytes, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* e = nullptr;
        p->filter = webkit_user_content_filter_store_save_finish(as_store(object), result, &e);
        p->take_error(e);
        p->done = true;
      },
      &pending);
  g_bytes_unref(bytes);
  pending.wait();
  if (!pending.filter) *error = "failed to compile the main frame's content rules: " + pending.error;
  return pending.filter;
}

// Earlier texts' lists of this window go: the store keeps only what a start can load.
void remove_others(WebKitUserContentFilterStore* store, const std::string& prefix, const std::string& keep) {
  Pending pending;
  webkit_user_content_filter_store_fetch_identifiers(
      store, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // A failed fetch leaves identifiers null, which the loop below treats as none and
        // g_strfreev accepts.
        p->identifiers = webkit_user_content_filter_store_fetch_identifiers_finish(as_store(object), result);
        p->done = true;
      },
      &pending);
  pending.wait();
  for (gchar** id = pending.identifiers; id && *id; ++id) {
    std::string_view name(*id);
    // Only entries under this window's prefix are removed, and never the one just saved.
    if (!name.starts_with(prefix) || name == keep) continue;
    Pending removal;
    webkit_user_content_filter_store_remove(
        store, *id, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          // Removal failures are ignored: no error is asked for and done is set either way.
          webkit_user_content_filter_store_remove_finish(as_store(object), result, nullptr);
          p->done = true;
        },
        &removal);
    removal.wait();
  }
  g_strfreev(pending.identifiers);
}

}  // namespace

WebKitUserContentFilter* main_frame_filter(WebKitUserContentFilterStore* store, const std::string& label,
                                           const std::vector<WebPageRule>& rules, std::string* error) {
  const std::string source = main_frame_rule_list(rules);
  // The hex digest changes with any change of the rule text, so an edited list gets a new
  // identifier.
  gchar* hash = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(source.data()),
                                            source.size());
  const std::string prefix = "main-frame-" + label + "-";
  const std::string identifier = prefix + hash;
  g_free(hash);
  // Example: the same rules as at the last start give the same identifier, so nothing is compiled.
  if (WebKitUserContentFilter* filter = load(store, identifier)) return filter;
  WebKitUserContentFilter* filter = compile(store, identifier, source, error);
  // Older filters go only after a successful compile, so a failure leaves them in the store.
  if (filter) remove_others(store, prefix, identifier);
  return filter;
}

}  // namespace kelvo_app::shell::gtk
