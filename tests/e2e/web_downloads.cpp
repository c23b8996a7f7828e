// Frames inside our own page try to make the web view save files, in a real WebKitGTK
// view: a navigation to an attachment, to a response the view cannot show, and an
// <a download> click. Afterwards no file of theirs exists anywhere under the test's
// home (which holds the XDG download folder), and the program still answers its page.
#include <glib.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "shell/app.h"
#include "support/patience.h"
#include "support/url_sink.h"

using namespace kelvo_app;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPayloadMark = "kelvo-payload";
const std::set<std::string> kTries = {"attach", "unshowable", "link"};

std::mutex lock;
std::set<std::string> served;  // tries whose payload the server handed out
std::string server;            // http://127.0.0.1:<port>
fs::path home;
std::atomic<int> downloads_started{0}, downloads_ended{0};

[[noreturn]] void fail(const std::string& why) {
  std::error_code ignored;
  fs::remove_all(home, ignored);
  std::printf("FAIL: %s\n", why.c_str());
  std::fflush(stdout);
  _exit(1);
}

// The first file below home whose name carries the payload mark; empty when none.
std::string saved_payload() {
  std::error_code error;
  for (fs::recursive_directory_iterator it(home, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error))
    if (it->path().filename().string().find(kPayloadMark) != std::string::npos) return it->path().string();
  return {};
}

// The frame for one try, inside our own page.
std::string try_page(const std::string& kind) {
  std::string payload = "/payload/" + std::string(kPayloadMark) + "-" + kind + ".desktop?k=" + kind;
  if (kind == "link")
    return "<!doctype html><a id=\"a\" href=\"" + payload + "\" download=\"" + kPayloadMark +
           "-link.desktop\">x</a><script>document.getElementById('a').click()</script>";
  return "<!doctype html><script>location.href = \"" + payload + "\";</script>";
}

std::string local_page() {
  std::string frames;
  for (const auto& kind : kTries) frames += "<iframe src=\"" + server + "/try?k=" + kind + "\"></iframe>";
  return R"HTML(<!doctype html><meta charset="utf-8"><body><script>
const inv = (c, a) => window.__kelvoIpc.invoke(c, a);
const sleep = ms => new Promise(r => setTimeout(r, ms));
(async () => {
  document.body.insertAdjacentHTML("beforeend", )HTML" +
         json(frames).dump() + R"HTML();
  while (!(await inv("tries_settled", {}))) await sleep(200);
  const echoed = await inv("echo", {x: 7}).then(r => r.x === 7, e => String(e));
  await inv("finish", {answered: echoed === true});
})();
</script>)HTML";
}

// Counts the web view's downloads and their ends, whoever ends them.
void watch_downloads(WebKitNetworkSession* session) {
  g_signal_connect(session, "download-started", G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download) {
                     ++downloads_started;
                     g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*) { ++downloads_ended; }),
                                      nullptr);
                   }),
                   nullptr);
}

// Every payload went out, and every download the view began has ended; a file it
// wrote would be there by now, or show within the grace that follows (the page asks
// again and again, so the UI thread stays free meanwhile).
bool tries_settled() {
  static gint64 quiet_since = 0;
  if (auto found = saved_payload(); !found.empty()) fail("the web view saved " + found);
  bool quiet = downloads_started == downloads_ended;
  {
    std::lock_guard guard(lock);
    quiet = quiet && served == kTries;
  }
  if (!quiet) {
    quiet_since = 0;
    return false;
  }
  if (quiet_since == 0) quiet_since = g_get_monotonic_time();
  return g_get_monotonic_time() - quiet_since > 2 * G_USEC_PER_SEC;
}

}  // namespace

int main() {
  char dir[] = "/tmp/kelvo-e2e-XXXXXX";
  if (!mkdtemp(dir)) fail("mkdtemp");
  home = dir;
  // Before any GLib call reads them: the home and its download folder are the test's.
  setenv("HOME", dir, 1);
  // A bus that is not there: GLib autolaunches none, nor an accessibility bus, whose
  // sockets would live in this folder and outlive it.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  kelvo_test::install_url_sink(dir);
  fs::create_directories(home / "Downloads");
  std::ofstream(home / "config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";

  httplib::Server remote;
  remote.Get("/try", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(try_page(req.get_param_value("k")), "text/html");
  });
  remote.Get(R"(/payload/.*)", [](const httplib::Request& req, httplib::Response& res) {
    std::string kind = req.get_param_value("k");
    std::string body = "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/false\n";
    if (kind == "attach") {
      res.set_header("Content-Disposition", std::string("attachment; filename=\"") + kPayloadMark + "-attach.desktop\"");
      res.set_content(body, "text/plain");
    } else if (kind == "unshowable") {
      res.set_content(body, "application/x-desktop");
    } else {
      res.set_content(body, "text/plain");
    }
    std::lock_guard guard(lock);
    served.insert(kind);
  });
  int port = remote.bind_to_any_port("127.0.0.1");
  std::thread([&] { remote.listen_after_bind(); }).detach();
  server = "http://127.0.0.1:" + std::to_string(port);

  shell::AppConfig config;
  config.product_name = "Kelvo Downloads";
  config.identifier = "kelvo-e2e-downloads";
  config.package.name = "Kelvo Downloads";
  config.assets = [](const std::string&) { return shell::AssetResponse{200, "text/html", local_page()}; };

  shell::Builder builder;
  builder.invoke_handler([](shell::Invocation& call) {
    const auto& args = call.args ? *call.args : json::object();
    if (call.command == "tries_settled") {
      call.responder.resolve(tries_settled());
      return true;
    }
    if (call.command == "echo") {
      call.responder.resolve(args);
      return true;
    }
    if (call.command == "finish") {
      call.responder.resolve(nullptr);
      if (!args.value("answered", false)) fail("the program no longer answers its page");
      if (auto found = saved_payload(); !found.empty()) fail("the web view saved " + found);
      std::printf("ok: %d downloads begun, none saved; the page still answered\n", downloads_started.load());
      std::fflush(stdout);
      std::error_code ignored;
      fs::remove_all(home, ignored);
      _exit(0);
    }
    return false;
  });
  builder.setup([](const shell::App& app) -> std::optional<std::string> {
    shell::WindowDescription d;
    d.label = "main";
    d.page = "index.html";
    d.title = "Kelvo Downloads";
    if (auto error = app.create_window(std::move(d))) return error;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
      if (auto* view = gtk_window_get_child(GTK_WINDOW(w->data)); view && WEBKIT_IS_WEB_VIEW(view))
        watch_downloads(webkit_web_view_get_network_session(WEBKIT_WEB_VIEW(view)));
    g_list_free(windows);
    return std::nullopt;
  });

  std::string error;
  auto runtime = builder.build(std::move(config), &error);
  if (!runtime) fail("build: " + error);
  g_timeout_add_seconds(kelvo_test::patient_seconds(std::chrono::seconds(120)), [](gpointer) -> gboolean {
    std::lock_guard guard(lock);
    fail("timed out; payloads served: " + json(served).dump() + ", downloads begun " +
         std::to_string(downloads_started) + ", ended " + std::to_string(downloads_ended));
  }, nullptr);
  runtime->run();
}
