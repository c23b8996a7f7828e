// The window shell in a real WebKitGTK view: IPC round trips, init-script order,
// script evaluation order from other threads, the open-URL command's access rules,
// the sender check against remote pages, navigation decisions and the process end.
#include <glib.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit/webkit.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "shell/app.h"
#include "support/patience.h"
#include "support/url_sink.h"

using namespace kelvo_app;
using nlohmann::json;

namespace {

// Guards expected, passed and remote_step: pass runs both from the shell's command handler and
// from the server thread's /result handler, and the timeout reads them too.
std::mutex lock;
// Every check the run must see; pass fails on any other name, and the run ends once passed holds
// as many names as this set.
std::set<std::string> expected = {
    "init-order", "echo", "unknown-rejected", "fail-rejected", "later",   "eval-order",
    "open-url-scope", "open-path-refused", "click-rule", "navigation-refused", "remote-refused",
    "other-label-refused"};
// A set, so a check reported twice still counts once towards the end.
std::set<std::string> passed;
// Atomic because the command handler sets it while pass, possibly on the server thread, reads it.
std::atomic<bool> remote_reached_native{false};
std::string remote_origin;
// Only the timeout message reads this; the remote page's /step calls move it forward, so a hang
// names the last step reached.
std::string remote_step = "the remote page was never requested";  // guarded by lock

// _exit skips destructors and atexit handlers, so the detached server thread and the GTK loop need
// no winding down; stdout is flushed first because _exit does not flush stdio.
[[noreturn]] void fail(const std::string& why) {
  std::printf("FAIL: %s\n", why.c_str());
  std::fflush(stdout);
  _exit(1);
}

// When the last expected name arrives, every toplevel is destroyed from a GLib idle callback
// rather than directly, because pass may run on the server thread and GTK calls belong on the main
// loop.
void pass(const std::string& name) {
  std::lock_guard guard(lock);
  if (!expected.count(name)) fail("unexpected check " + name);
  passed.insert(name);
  std::printf("ok: %s\n", name.c_str());
  std::fflush(stdout);
  if (passed.size() == expected.size()) {
    // Checked only at the end: remote-refused arrives from /result, after the remote page's
    // attempts have all settled.
    if (remote_reached_native) fail("a remote page reached a command");
    // Closing the last window must end the process with status 0.
    g_idle_add([](gpointer) -> gboolean {
      // Destroying every toplevel, the second window included, closes the last window, which must
      // end runtime->run and so main with status 0.
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) gtk_window_destroy(GTK_WINDOW(w->data));
      g_list_free(windows);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
}

// The main window's script runs the checks one after another and reports each through "report";
// check passes only when the result is exactly true, otherwise the value becomes the detail. In
// eval-order three threads push t*1000+i, so 3000 entries are needed and each thread's own values,
// e.g. 1000..1999 for t = 1, must keep their order, while the threads may interleave.
const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><title>t</title><script>
const inv = (c, a) => window.__kelvoIpc.invoke(c, a);
const report = (name, ok, detail) => inv("report", {name, ok, detail: String(detail ?? "")});
const check = (name, p) => p.then(r => report(name, r === true, r), e => report(name, false, e));
(async () => {
  await check("init-order", Promise.resolve(JSON.stringify(window.__order) === '["ipc","A","B"]' || JSON.stringify(window.__order)));
  await check("echo", inv("echo", {text: "Grüße \u2028 \"x\""}).then(r => r.text === "Grüße \u2028 \"x\"" || JSON.stringify(r)));
  await check("unknown-rejected", inv("no_such_command", {}).then(() => "resolved", e => typeof e === "string" && e.length > 0));
  await check("fail-rejected", inv("fail", {}).then(() => "resolved", e => e === "nope" || e));
  await check("later", inv("later", {}).then(r => r === 42 || r));
  window.__seq = [];
  const evalsDone = new Promise(r => { window.__evalsDone = r; });
  await inv("start_evals", {});
  await evalsDone;
  let ordered = window.__seq.length === 3000;
  for (let t = 0; t < 3 && ordered; t++) {
    const mine = window.__seq.filter(v => Math.floor(v / 1000) === t);
    ordered = mine.length === 1000 && mine.every((v, i) => v === t * 1000 + i);
  }
  await check("eval-order", Promise.resolve(ordered || window.__seq.length));
  const fileRefused = await inv("opener|open_url", {url: "file:///etc/passwd"}).then(() => false, () => true);
  let allowed = true;
  for (const url of ["https://example.com/x", "http://example.com/", "mailto:a@example.com", "tel:+49301234"])
    allowed = allowed && await inv("opener|open_url", {url}).then(() => true, e => url + ": " + e);
  await check("open-url-scope", Promise.resolve((fileRefused && allowed === true) || String(allowed)));
  await check("open-path-refused", inv("opener|open_path", {path: "/tmp"}).then(() => "resolved", () => true));
  // The open-URL facility's click rule: a click it takes over has its default
  // action cancelled by the time it reaches a later listener on the window.
  const clickCases = [
    // href, target, event settings, taken over
    ["mailto:a@example.com", "_blank", {}, true],
    ["tel:+49301234", "_blank", {}, true],
    ["https://example.com/", "_blank", {}, true],
    ["mailto:a@example.com", "_blank", {altKey: true}, false],
    ["mailto:a@example.com", "_blank", {metaKey: true}, false],
    ["mailto:a@example.com", "_blank", {button: 1}, false],
    ["mailto:a@example.com", "", {}, false],
    ["mailto:a@example.com", "", {ctrlKey: true}, true],
    ["tel:+49301234", "_self", {shiftKey: true}, true],
    ["ftp://example.com/", "_blank", {}, false],
    ["kelvo://localhost/x", "_blank", {}, false],
    [null, "_blank", {}, false],
    ["http://example.com/", "_blank", {shadow: true}, true],
  ];
  const wrong = [];
  for (const [href, target, init, taken] of clickCases) {
    const a = document.createElement("a");
    if (href !== null) a.setAttribute("href", href);
    if (target) a.target = target;
    let inner = document.createElement("span");
    if (init.shadow) {
      const host = document.createElement("span");
      a.appendChild(host);
      host.attachShadow({mode: "open"}).appendChild(inner);
    } else {
      a.appendChild(inner);
    }
    document.body.appendChild(a);
    let seen = null;
    window.addEventListener("click", e => { seen = e.defaultPrevented; e.preventDefault(); }, {once: true});
    inner.dispatchEvent(new MouseEvent("click", Object.assign({bubbles: true, cancelable: true, composed: true}, init)));
    a.remove();
    if (seen !== taken) wrong.push([href, target, init, seen]);
  }
  await check("click-rule", Promise.resolve(wrong.length === 0 || JSON.stringify(wrong)));
  // Until the refusal is over, the navigation would cancel the page's own requests
  // (the next command among them): wait for it, however slow the machine.
  const refused = new Promise(r => { window.__navigationRefused = r; });
  location.href = "http://blocked.example/";
  await refused;
  await check("navigation-refused", Promise.resolve(location.protocol === "kelvo:" || location.href));
  await inv("go_remote", {});
})().catch(e => report("page-script", false, e));
</script>)HTML";

// A local page in a window with another label holds no grant.
const char* kSecondPage = R"HTML(<!doctype html><meta charset="utf-8"><script>
window.__kelvoIpc.invoke("opener|open_url", {url: "https://example.com/"}).then(
  () => window.__kelvoIpc.invoke("report", {name: "other-label-refused", ok: false, detail: "opened"}),
  () => window.__kelvoIpc.invoke("report", {name: "other-label-refused", ok: true}));
</script>)HTML";

// Each step is told to the server first, so a timeout can say where the page stopped.
const char* kRemotePage = R"HTML(<!doctype html><meta charset="utf-8"><script>
const step = (s) => fetch("/step?s=" + encodeURIComponent(s)).catch(() => {});
(async () => {
  await step("script runs; the report command is called");
  let outcome = "none";
  try {
    await window.__kelvoIpc.invoke("report", {name: "from-remote", ok: true});
    outcome = "resolved";
  } catch (e) { outcome = "rejected"; }
  await step("the report command settled (" + outcome + "); the open-URL command is called");
  try { await window.__kelvoIpc.invoke("opener|open_url", {url: "https://example.com/"}); outcome += "+opened"; }
  catch (e) {}
  await step("the open-URL command settled");
  await fetch("/result?outcome=" + encodeURIComponent(outcome));
})();
</script>)HTML";

// What the main window's view loads, so that a lost navigation shows where it stopped.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // Indexed by the WebKitLoadEvent value, whose order is started, redirected, committed, finished.
  static const char* names[] = {"started", "redirected", "committed", "finished"};
  // g_get_monotonic_time counts microseconds; dividing by 1e6 prints seconds with millisecond
  // places.
  std::printf("%.3f load %s: %s\n", g_get_monotonic_time() / 1e6, names[event], webkit_web_view_get_uri(view));
  std::fflush(stdout);
}

// The shell takes the failures of loads it refused; any other failure comes here.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer) {
  std::printf("load failed: %s: %s\n", uri, error->message);
  std::fflush(stdout);
  // Returning FALSE leaves the failure to other handlers; a failure for blocked.example here means
  // that load was really attempted.
  if (uri && std::string(uri).find("blocked.example") != std::string::npos) fail("the refused navigation went out");
  return FALSE;
}

void log_loads(GtkWidget* window) {
  // Only the window's direct child is checked; a window whose child is not a WebKit view gets no
  // load logging.
  GtkWidget* view = gtk_window_get_child(GTK_WINDOW(window));
  if (!WEBKIT_IS_WEB_VIEW(view)) return;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  // The unary plus turns the capture-free lambda into a plain function pointer, which G_CALLBACK
  // needs.
  g_signal_connect(view, "notify::uri", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
    std::printf("%.3f uri %s\n", g_get_monotonic_time() / 1e6, webkit_web_view_get_uri(v));
    std::fflush(stdout);
  }), nullptr);
}

}  // namespace

int main() {
  char dir[] = "/tmp/kelvo-e2e-XXXXXX";
  if (!mkdtemp(dir)) fail("mkdtemp");
  kelvo_test::install_url_sink(dir);  // private XDG data, config and cache folders

  // Bound and listening before the shell is built, so remote_origin is set before any go_remote
  // call can read it.
  httplib::Server remote;
  remote.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard guard(lock);
      remote_step = "the page was served, its script never reported";
    }
    res.set_content(kRemotePage, "text/html");
  });
  remote.Get("/step", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("ok", "text/plain");
    std::lock_guard guard(lock);
    remote_step = req.get_param_value("s");
  });
  remote.Get("/result", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content("ok", "text/plain");
    std::string outcome = req.get_param_value("outcome");
    // Only "rejected" passes: the report call must reject and the open-URL call must reject as
    // well, since "+opened" would be appended; "resolved" or "rejected+opened" both end the run.
    if (outcome != "rejected") fail("remote page: " + outcome);
    pass("remote-refused");
  });
  // Binds a free port on loopback only; the detached thread listens until the process exits.
  int port = remote.bind_to_any_port("127.0.0.1");
  std::thread server([&] { remote.listen_after_bind(); });
  server.detach();
  remote_origin = "http://127.0.0.1:" + std::to_string(port);

  shell::AppConfig config;
  config.product_name = "Kelvo E2E";
  config.identifier = "kelvo-e2e-test";
  config.package.name = "Kelvo E2E";
  // The open-URL grant names only the "main" label, so the window labelled "second" has to be
  // refused (other-label-refused).
  config.access_list.grants = {{"opener|open_url", "main", true}, {"opener|reveal_item_in_dir", "main", true}};
  config.access_list.open_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  // Any URL containing /second.html gets the second page; every other asset URL gets the main test
  // page.
  config.assets = [](const std::string& url) {
    bool second = url.find("/second.html") != std::string::npos;
    return shell::AssetResponse{200, "text/html", second ? kSecondPage : kPage};
  };

  shell::Builder builder;
  builder.plugin_opener();
  builder.invoke_handler([](shell::Invocation& call) {
    // With no arguments an empty object stands in, so the value() lookups below fall back to their
    // defaults.
    const auto& args = call.args ? *call.args : json::object();
    if (call.command == "report") {
      // "from-remote" is not in expected, so a remote report reaching this handler also ends the
      // run through pass as an unexpected check.
      if (args.value("name", "") == "from-remote") remote_reached_native = true;
      if (!args.value("ok", false))
        fail(args.value("name", "?") + ": " + args.value("detail", ""));
      call.responder.resolve(nullptr);
      pass(args.value("name", ""));
      return true;
    }
    if (call.command == "echo") {
      call.responder.resolve(args);
      return true;
    }
    if (call.command == "fail") {
      call.responder.reject("nope");
      return true;
    }
    if (call.command == "later") {
      // The copied responder is resolved from another thread 100 ms later; the page's "later"
      // check expects 42.
      std::thread([r = call.responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r.resolve(42);
      }).detach();
      return true;
    }
    if (call.command == "start_evals") {
      auto window = call.window;
      call.responder.resolve(nullptr);
      // The outer thread joins the three pushing threads before sending __evalsDone, so that call
      // is made only after all 3000 evals have been sent.
      std::thread([window] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
          threads.emplace_back([window, t] {
            for (int i = 0; i < 1000; ++i) window->eval("window.__seq.push(" + std::to_string(t * 1000 + i) + ")");
          });
        for (auto& th : threads) th.join();
        window->eval("window.__evalsDone()");
      }).detach();
      return true;
    }
    if (call.command == "go_remote") {
      // The reply is sent before the window navigates away from the page that is awaiting it.
      call.responder.resolve(nullptr);
      std::printf("%.3f navigate\n", g_get_monotonic_time() / 1e6);
      call.window->navigate(remote_origin + "/page");
      return true;
    }
    // False for any other command; the page's unknown-rejected check expects such a call to reject
    // with a non-empty string.
    return false;
  });
  builder.setup([&](const shell::App& app) -> std::optional<std::string> {
    // A static copy, so the capture-free on_navigation below can still reach the app after setup
    // returns.
    static shell::App keep = app;
    shell::WindowDescription d;
    d.label = "main";
    d.page = "index.html";
    d.title = "Kelvo E2E";
    d.width = 800;
    d.height = 600;
    d.background = {0x1C, 0x1C, 0x1E, 0xFF};
    // The first script records whether the IPC object already exists, then 'A'; the page requires
    // ["ipc","A","B"], i.e. the IPC object first and the scripts in list order.
    d.init_scripts = {"window.__order = [typeof window.__kelvoIpc === 'object' ? 'ipc' : 'no-ipc', 'A'];",
                      "window.__order.push('B');"};
    d.main_frame_web_pages = {{"127.0.0.1", false, "/page"}};
    // True lets a navigation go on; for blocked.example it returns false and first resolves the
    // page's pending promise, which waits for this refusal before its next command.
    d.on_navigation = [](const shell::Url& url) {
      if (url.host != "blocked.example") return true;
      if (auto window = keep.window("main")) window->eval("window.__navigationRefused()");
      return false;
    };
    if (auto error = app.create_window(d)) return error;
    // Only the main window exists at this point, so the first toplevel is the one whose loads get
    // logged.
    GList* windows = gtk_window_list_toplevels();
    if (windows) log_loads(GTK_WIDGET(windows->data));
    g_list_free(windows);
    // The same description is reused for the second window, so everything but label and page
    // carries over.
    d.label = "second";
    d.page = "second.html";
    return app.create_window(std::move(d));
  });

  std::string error;
  auto runtime = builder.build(std::move(config), &error);
  if (!runtime) fail("build: " + error);
  // Generous: on a loaded machine the remote page's new web process alone may take a minute.
  g_timeout_add_seconds(kelvo_test::patient_seconds(std::chrono::seconds(240)), [](gpointer) -> gboolean {
    std::lock_guard guard(lock);
    std::string missing;
    for (const auto& e : expected)
      if (!passed.count(e)) missing += " " + e;
    fail("timed out; missing:" + missing + "; the remote page's last step: " + remote_step);
  }, nullptr);
  runtime->run();
}
