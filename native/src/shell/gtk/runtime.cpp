// GTK4 + WebKitGTK 6.0 backend of the window shell.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "platform/desktop.h"
#include "platform/fatal.h"
#include "shell/app.h"
#include "shell/gtk/content_rules.h"
#include "shell/gtk/focus_wrap.h"
#include "shell/gtk/heap_policy.h"
#include "shell/gtk/main_frame_rules.h"
#include "shell/gtk/process_end.h"
#include "shell/gtk/shell_scripts.h"
#include "shell/gtk/ui_queue.h"
#include "shell/gtk/web_downloads.h"
#include "shell/gtk/window_fit.h"
#include "shell/ipc_names.h"
#include "util/text.h"

namespace kelvo_app::shell {

namespace gtk {
namespace {

// This is the path under the local origin where a POST counts as a command. The rest of the path,
// percent-decoded, is the command's name.
constexpr std::string_view kIpcPrefix = "/__ipc/";

std::string local_origin_slash() { return std::string(kLocalOrigin) + "/"; }

// Four 32-bit draws from std::random_device, each printed as eight hex digits, give a 32-character
// key.
std::string random_key() {
  std::random_device source;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
    key += part;
  }
  return key;
}

// Flushes stdio buffers, then leaves with _exit, so no atexit handlers or static destructors run.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  _exit(code);
}

class GtkWindowImpl;

// Everything the backend keeps for the life of the process (UI thread only).
struct Shell {
  App app;
  InvokeHandler handler;
  SetupCallback setup;
  ExitCallback on_exit;
  PageLoadedCallback on_page_loaded;
  bool opener_plugin = false;
  WebKitWebContext* context = nullptr;
  WebKitNetworkSession* session = nullptr;
  WebKitUserContentFilterStore* filters = nullptr;
  std::string icon_name;
  std::string ipc_key;  // drawn anew at every start
  // Maps each live web view to its window record. The pointer is weak, so the map alone keeps no
  // window alive, and on_window_destroy erases the entry.
  std::map<WebKitWebView*, std::weak_ptr<GtkWindowImpl>> views;
};
// Set only at the end of a successful Builder::build. Every callback below reads it.
Shell* shell_state = nullptr;

// The page has run a call, or never will; either way its slot is free again.
void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  // Takes back the Delivered that call_with_text allocated, so it is freed and run whether the
  // script ran or failed.
  std::unique_ptr<Delivered> done(static_cast<Delivered*>(data));
  // The result value is dropped and errors are not read. Only completion matters here.
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
    g_object_unref(value);
  (*done)();
}

// One window record is shared by the App, the views map and the GTK handlers. eval, call_with_text
// and navigate post their work to the UI thread and capture a shared_ptr to the record, so it
// outlives the post. The null view check covers a window destroyed in between.
class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  explicit GtkWindowImpl(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }

  // Fire and forget: with no completion callback, nothing learns whether the script ran or threw.
  void eval(std::string script) override {
    post_to_ui([self = shared_from_this(), script = std::move(script)] {
      if (!self->view_) return;
      webkit_web_view_evaluate_javascript(self->view_, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  // done must run once per call. It runs at once when the view is gone, otherwise from
  // on_evaluated. For example, function show and escaped text hi evaluate show("hi").
  void call_with_text(std::string function, std::string text) override {
    post_text_call(this, std::move(function), text,
                   [self = shared_from_this()](const std::string& function, const std::string& escaped,
                                               Delivered done) {
                     if (!self->view_) return done();
                     std::string script = function + "(\"" + escaped + "\")";
                     webkit_web_view_evaluate_javascript(self->view_, script.data(), static_cast<gssize>(script.size()),
                                                         nullptr, nullptr, nullptr, on_evaluated,
                                                         new Delivered(std::move(done)));
                   });
  }

  void navigate(std::string url) override {
    post_to_ui([self = shared_from_this(), url = std::move(url)] {
      if (self->view_) webkit_web_view_load_uri(self->view_, url.c_str());
    });
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // null once destroyed
  // Decides new-window requests and is told of main-frame pages the content rules blocked. It may
  // be empty, and then both fall back to WebKit's default.
  std::function<bool(const Url&)> on_navigation;

 private:
  std::string label_;
};

// --- answering requests of the local origin --------------------------------

void finish(WebKitURISchemeRequest* request, int status, const std::string& body, const char* type) {
  // Answers with the whole body at once, with the given status and type. Cache-Control: no-store
  // keeps WebKit from reusing an answer, so every asset and command goes through here again.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These release only the references created above, after the request has been finished.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Reads synchronously in 16 KiB chunks until end of stream. A read error also ends the loop,
// keeping what was read so far. A request without a body gives an empty string.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

// Responder that settles the held request on the UI thread.
Responder responder_for(WebKitURISchemeRequest* request) {
  // The extra reference keeps the request alive until the last copy of the responder is gone. Its
  // release is posted to the UI thread, whichever thread drops that copy.
  g_object_ref(request);
  auto held = std::shared_ptr<WebKitURISchemeRequest>(request, [](WebKitURISchemeRequest* r) {
    post_to_ui([r] { g_object_unref(r); });
  });
  return Responder([held](bool ok, std::string payload) {
    post_to_ui([held, ok, payload = std::move(payload)] {
      // A resolve answers 200 with a JSON body. A rejection answers 400 with the payload as plain
      // text.
      if (ok) finish(held.get(), 200, payload, "application/json");
      else finish(held.get(), 400, payload, "text/plain");
    });
  });
}

bool scope_allows(const AccessList& list, const std::string& url) {
  for (const auto& pattern : list.open_url_scope) {
    if (!pattern.empty() && pattern.back() == '*') {
      if (url.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))) return true;
    } else if (pattern == url) {
      return true;
    }
  }
  return false;
}

// A grant must name both the command and this window's label exactly. There is no wildcard.
bool granted(const AccessList& list, const std::string& command, const std::string& label) {
  for (const auto& grant : list.grants)
    if (grant.command == command && grant.window_label == label) return true;
  return false;
}

// The shell's own commands (the open-URL facility), judged by the access list.
void serve_shell_command(const std::string& command, const std::string& label,
                         const std::optional<nlohmann::json>& args, const Responder& responder) {
  const AppConfig& config = shell_state->app.config();
  // Without the opener plugin, these commands read as unknown rather than refused, like any other
  // name.
  if (!shell_state->opener_plugin ||
      (command != kOpenUrlCommand && command != kOpenPathCommand && command != kRevealItemCommand)) {
    responder.reject("command " + command + " not found");
    return;
  }
  if (!granted(config.access_list, command, label)) {
    responder.reject(command + " not allowed on window \"" + label + "\"");
    return;
  }
  // Only the open-URL command takes a url argument. The others take a path.
  const char* key = command == kOpenUrlCommand ? "url" : "path";
  if (!args || !args->contains(key)) {
    responder.reject(missing_argument_error(command, key));
    return;
  }
  const auto& value = (*args)[key];
  if (!value.is_string()) {
    responder.reject(argument_type_error(command, key, json_type_name(value), "a string"));
    return;
  }
  std::string text = value.get<std::string>();
  if (command == kOpenUrlCommand) {
    // The scope is checked on the exact string that would be opened.
    if (!scope_allows(config.access_list, text)) {
      responder.reject("url not allowed by the scope: " + text);
      return;
    }
    if (!shell_state->app.open_url(text)) {
      responder.reject("failed to open " + text);
      return;
    }
  } else if (command == kRevealItemCommand) {
    platform::reveal_in_file_manager(text);
  }
  // Every accepted call answers with JSON null.
  responder.resolve(nullptr);
}

// Only a document of our own origin in the main frame of one of our windows may run
// a command. The key, given only to such documents by the top-frame IPC script,
// shuts out no-cors requests and forms (they cannot carry the header) and frames of
// any origin (they never see the key). WebKit sends no Origin on a same-origin
// request and always one on a cross-origin request that carries the header, so an
// Origin, when present, must be ours exactly.
bool from_own_main_frame(WebKitURISchemeRequest* request, WebKitWebView* view) {
  // The view's current page must be under the local origin. A view showing a remote page is
  // refused even with the right key.
  const char* page = webkit_web_view_get_uri(view);
  if (!page || !std::string_view(page).starts_with(local_origin_slash())) return false;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return false;
  const char* key = soup_message_headers_get_one(headers, kIpcKeyHeader);
  // Refusing outright when no key exists keeps a request with an empty header from matching.
  if (!key || shell_state->ipc_key.empty() || std::string_view(key) != shell_state->ipc_key) return false;
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  return !origin || std::string_view(origin) == kLocalOrigin;
}

void serve_ipc(WebKitURISchemeRequest* request, const std::string& command) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::shared_ptr<GtkWindowImpl> window;
  // A view not in the map, or whose record is already gone, gets the same 403 as a foreign page.
  if (auto it = shell_state->views.find(view); it != shell_state->views.end()) window = it->second.lock();

  if (!window || !from_own_main_frame(request, view)) {
    finish(request, 403, "command " + command + " is not allowed from this page", "text/plain");
    return;
  }

  std::optional<nlohmann::json> args;
  // Parses without exceptions. A body that is empty, malformed or not a JSON object leaves args
  // empty instead of failing the call, and commands then report the missing argument themselves.
  auto parsed = nlohmann::json::parse(read_body(request), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) args = std::move(parsed);

  Responder responder = responder_for(request);
  // Names containing '|' belong to the shell itself. All others go to the app's handler.
  if (command.find('|') != std::string::npos) {
    serve_shell_command(command, window ? window->label() : std::string(), args, responder);
    return;
  }
  Invocation call{shell_state->app, command, window, std::move(args), responder};
  // No handler, or a handler returning false, means the command is unknown. Otherwise the handler
  // answers through the responder it was given in call.
  bool served = shell_state->handler && shell_state->handler(call);
  if (!served) responder.reject("command " + command + " not found");
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string prefix = std::string(kLocalOrigin) + std::string(kIpcPrefix);
  // For example, POST <origin>/__ipc/save%20file?x=1 runs the command "save file", with query and
  // fragment cut off. Any other method, including GET on that path, is served as an asset.
  if (method && std::string_view(method) == "POST" && uri.starts_with(prefix)) {
    std::string rest = uri.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    serve_ipc(request, util::percent_decode(rest));
    return;
  }
  const auto& assets = shell_state->app.config().assets;
  if (!assets) {
    finish(request, 500, "no assets", "text/plain");
    return;
  }
  // The asset callback decides status and body. An empty content type falls back to
  // application/octet-stream.
  AssetResponse response = assets(uri);
  finish(request, response.status, response.body,
         response.content_type.empty() ? "application/octet-stream" : response.content_type.c_str());
}

// --- windows -----------------------------------------------------------------

// Frames load as the web view makes them; the main frame's web pages are kept in
// check by the content rules, whose blocked loads end up in on_load_failed. Only a
// request for a new window is decided here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Returning FALSE leaves WebKit's default for every other decision, and for windows without a
  // callback.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* impl = static_cast<GtkWindowImpl*>(data);
  if (!impl->on_navigation) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* target = req ? webkit_uri_request_get_uri(req) : nullptr;
  auto url = target ? parse_url(target) : std::nullopt;
  // An unparsable URL or a callback answering false ignores the request. Otherwise use lets WebKit
  // go on with it.
  if (!url || !impl->on_navigation(*url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

// A main-frame web page the content rules stopped: its request never went out.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer data) {
  // Any other load error falls through to WebKit's default handling.
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR, kBlockedByContentRule)) return FALSE;
  auto* impl = static_cast<GtkWindowImpl*>(data);
  // The callback's answer is ignored: the load is already stopped, and the callback is only told
  // where it was headed.
  if (impl->on_navigation && uri)
    if (auto url = parse_url(uri)) impl->on_navigation(*url);
  return TRUE;  // no error page: the window stays on its page
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Runs for every finished load, including later navigations, not only the first page.
  if (event != WEBKIT_LOAD_FINISHED || !shell_state->on_page_loaded) return;
  auto* impl = static_cast<GtkWindowImpl*>(data);
  shell_state->on_page_loaded(shell_state->app, impl->shared_from_this());
}

// Our own pages may read the clipboard (the link field's paste button); nothing else
// is granted, and remote pages get nothing at all.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* page = webkit_web_view_get_uri(view);
  // Judged by the page the view shows now, whichever frame asked.
  bool local = page && std::string_view(page).starts_with(local_origin_slash());
  if (local && WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// What ends the program's work, however the program ends: nothing waits for the page
// any more, then the running job ends (its tools would outlive us).
void end_work() {
  // Shared by on_window_destroy and the signal and display-loss path, so every end takes these two
  // steps in this order.
  stop_ui_queue_waits();
  if (shell_state->on_exit) shell_state->on_exit(shell_state->app);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<GtkWindowImpl*>(data);
  // Erased while view_ still holds the key. After the reset, pending eval, navigate and text calls
  // see a null view and do nothing.
  shell_state->views.erase(impl->view_);
  impl->view_ = nullptr;
  forget_target(impl);
  std::string label = impl->label();
  shell_state->app.remove_window(label);
  // Closing the last window ends the process here with status 0.
  if (shell_state->app.window_count() == 0) {
    end_work();
    end_process(0);
  }
}

void add_script(WebKitUserContentManager* manager, const std::string& source) {
  // Every script is injected into the top frame only, at document start. It runs before the page's
  // own scripts and never in subframes, which is what keeps the IPC key out of frames.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

std::string css_color(const Rgba& c) {
  char buffer[64];
  // Alpha becomes a 0..1 fraction, so {255,128,0,128} gives rgba(255,128,0,0.502).
  std::snprintf(buffer, sizeof buffer, "rgba(%u,%u,%u,%.3f)", c.r, c.g, c.b, c.a / 255.0);
  return buffer;
}

class GtkBackend : public Backend {
 public:
  std::optional<std::string> create_window(const App& app, WindowDescription d) override {
    auto impl = std::make_shared<GtkWindowImpl>(d.label);
    impl->on_navigation = std::move(d.on_navigation);

    std::string error;
    // The filter is built first, so a bad rule set fails before any widget or manager exists, and
    // error carries its message back to the caller.
    WebKitUserContentFilter* filter = main_frame_filter(shell_state->filters, d.label, d.main_frame_web_pages, &error);
    if (!filter) return error;
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_add_filter(manager, filter);
    webkit_user_content_filter_unref(filter);
    std::string ipc = kIpcScript;
    // The key token in the IPC script becomes this run's key. Only top-frame documents carrying
    // this script can then send it.
    ipc.replace(ipc.find(kIpcKeyToken), std::string_view(kIpcKeyToken).size(), shell_state->ipc_key);
    add_script(manager, ipc);
    if (shell_state->opener_plugin) add_script(manager, kOpenerScript);
    for (const auto& script : d.init_scripts) add_script(manager, script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_state->context,
                                              "network-session", shell_state->session,
                                              "user-content-manager", manager, nullptr));
    // The view now references the manager, so the local reference is dropped.
    g_object_unref(manager);
    if (!view) return std::string("failed to create the web view");
    // Channels 0..255 become 0..1 floats.
    GdkRGBA background{d.background.r / 255.0f, d.background.g / 255.0f, d.background.b / 255.0f,
                       d.background.a / 255.0f};
    webkit_web_view_set_background_color(view, &background);

    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), d.title.c_str());
    fit_to_work_area(GTK_WINDOW(window), GTK_WIDGET(view), static_cast<int>(d.width), static_cast<int>(d.height),
                     static_cast<int>(d.min_width), static_cast<int>(d.min_height));
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    if (!shell_state->icon_name.empty()) gtk_window_set_icon_name(GTK_WINDOW(window), shell_state->icon_name.c_str());

    // A class unique to this record lets a display-wide CSS provider paint only this window's
    // background. For example, a record at address 140234 gives kelvo-window-140234.
    std::string css_class = "kelvo-window-" + std::to_string(reinterpret_cast<std::uintptr_t>(impl.get()));
    gtk_widget_add_css_class(window, css_class.c_str());
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window." + css_class + "{background-color:" + css_color(d.background) + ";}";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1);
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(window), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    impl->window_ = window;
    impl->view_ = view;
    // Registered before any load starts, so the page's first IPC request finds its window.
    shell_state->views[view] = impl;
    app.add_window(impl);
    // The handlers hold the window record for as long as the window lives.
    auto* keep = new std::shared_ptr<GtkWindowImpl>(impl);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
    refuse_web_downloads(view);
    wrap_keyboard_focus(GTK_WINDOW(window), view);
    trim_heap_when_still(GTK_WINDOW(window));
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), impl.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), impl.get());
    g_object_set_data_full(G_OBJECT(window), "kelvo-window", keep,
                           [](gpointer p) { delete static_cast<std::shared_ptr<GtkWindowImpl>*>(p); });

    if (d.maximized) gtk_window_maximize(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
    // Leading slashes are stripped, so /index.html and index.html both load the local origin plus
    // /index.html.
    std::string page = d.page;
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    webkit_web_view_load_uri(view, (local_origin_slash() + page).c_str());
    // nullopt means the window was created. Any string is the error.
    return std::nullopt;
  }
};

// One name for the program on the desktop: its GTK program name (the X11 WM_CLASS and
// the Wayland app id), its data folders and its icon, as the installed desktop entry says.
std::string application_id(const AppConfig& config) {
  return config.identifier.empty() ? "kelvo-app" : config.identifier;
}

// The configured icon joins an icon theme folder of our own, so windows can name it.
// The file is written only when it is missing or holds another picture: start-up stays cheap.
std::string install_window_icon(const AppConfig& config) {
  // A missing icon, or one with zero width, height or bytes, gives no name, and windows keep GTK's
  // default.
  if (!config.window_icon || config.window_icon->width == 0 || config.window_icon->height == 0 ||
      config.window_icon->png.empty())
    return {};
  const auto& icon = *config.window_icon;
  std::string name = application_id(config);
  std::string root = std::string(g_get_user_cache_dir()) + "/" + name + "/icons";
  // For example, a 64x64 icon for id app goes to <cache>/app/icons/hicolor/64x64/apps/app.png, the
  // layout an icon theme looks for.
  std::string folder = root + "/hicolor/" + std::to_string(icon.width) + "x" + std::to_string(icon.height) + "/apps";
  std::string file = folder + "/" + name + ".png";
  const std::string& png = icon.png;
  gchar* held = nullptr;
  gsize held_size = 0;
  // A missing or unreadable file counts as not current, the same as one holding other bytes.
  bool current = g_file_get_contents(file.c_str(), &held, &held_size, nullptr) &&
                 std::string_view(held, held_size) == png;
  g_free(held);
  // If the folder cannot be made or the file cannot be written, no name is returned and the search
  // path is not added.
  if (!current && (g_mkdir_with_parents(folder.c_str(), 0700) != 0 ||
                   !g_file_set_contents(file.c_str(), png.data(), static_cast<gssize>(png.size()), nullptr)))
    return {};
  // The search path is root, not folder: the theme looks below it for hicolor/<size>/apps.
  gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gdk_display_get_default()), root.c_str());
  return name;
}

// Without a GPU, WebKit's GPU painting runs on Mesa's software rasteriser: the same page
// as Skia's own CPU painting, but some 50 MiB more in the web process (compiled shaders,
// texture copies). Compositing stays on either way; a value set by the user wins.
void paint_on_cpu_without_gpu() {
  bool gpu = false;
  // Any value of LIBGL_ALWAYS_SOFTWARE counts as no GPU. Otherwise any render node under /dev/dri
  // counts as one.
  if (!g_getenv("LIBGL_ALWAYS_SOFTWARE")) {
    if (GDir* dri = g_dir_open("/dev/dri", 0, nullptr)) {
      while (const char* name = g_dir_read_name(dri))
        if (g_str_has_prefix(name, "renderD")) gpu = true;
      g_dir_close(dri);
    }
  }
  if (!gpu) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

class GtkRuntime : public Runtime {
 public:
  App handle() const override { return shell_state->app; }

  // The setup hook runs once, from the loop's first idle pass, so windows it creates are built
  // with the loop running. A setup error ends the program through platform::fatal.
  [[noreturn]] void run() override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean {
          if (shell_state->setup) {
            if (auto error = shell_state->setup(shell_state->app))
              platform::fatal("error while running setup hook: " + *error);
          }
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    end_process(0);
  }
};

}  // namespace
}  // namespace gtk

std::unique_ptr<Runtime> Builder::build(AppConfig config, std::string* error) {
  using namespace gtk;
  auto fail = [&](std::string text) -> std::unique_ptr<Runtime> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  // One shell per process, since every callback reads the single global shell_state.
  if (shell_state) return fail("the shell is already built");
  // Allocator settings go first, before GTK and WebKit begin allocating.
  apply_heap_policy();
  paint_on_cpu_without_gpu();  // before any web process starts
  std::string id = application_id(config);
  // Set before GTK starts, so its windows carry this name.
  g_set_prgname(id.c_str());
  if (!gtk_init_check()) return fail("failed to initialize GTK: no display available");

  // state is published to shell_state only at the end, so a failed build leaves shell_state null
  // and the check above passes again.
  auto* state = new Shell();
  state->handler = std::move(handler_);
  state->setup = std::move(setup_);
  state->on_exit = std::move(exit_);
  state->on_page_loaded = std::move(page_loaded_);
  state->opener_plugin = opener_;
  // A fresh key each start, so a key from an earlier run opens nothing.
  state->ipc_key = random_key();

  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + id;
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + id;
  // The session keeps its data under the user's data directory and its cache under the cache
  // directory, both in a folder named by id.
  state->session = webkit_network_session_new(data_dir.c_str(), cache_dir.c_str());
  state->context = webkit_web_context_new();
  // Compiled content rules are kept under the cache folder.
  state->filters = webkit_user_content_filter_store_new((cache_dir + "/content-rules").c_str());
  if (!state->session || !state->context) return fail("failed to create the web view context");
  // Every request of the local origin, asset or command, reaches on_scheme_request.
  webkit_web_context_register_uri_scheme(state->context, kAssetScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->context);
  // Registered as secure and CORS-enabled, so its pages count as secure and cross-origin requests
  // to the scheme are allowed.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);

  Opener opener;
  // The opener stays empty unless the plugin is on.
  if (opener_) opener = [](const std::string& url) { return platform::open_uri(url); };
  state->icon_name = install_window_icon(config);
  if (!state->icon_name.empty()) gtk_window_set_default_icon_name(state->icon_name.c_str());
  state->app = App::create(std::move(config), std::move(states_), std::move(opener), std::make_shared<GtkBackend>());
  shell_state = state;
  // Signals and display loss run the same end_work as closing the last window.
  end_like_last_window_on_signal_or_display_loss(end_work);
  return std::make_unique<GtkRuntime>();
}

}  // namespace kelvo_app::shell
