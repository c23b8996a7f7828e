// The program's window assembly in a real WebKitGTK view: the relay's rejections
// arrive as their texts; TaskLines sent from two
// threads reach the page's callback in each thread's order and byte for byte; a line
// sent before the page defines its callback raises nothing; external web addresses,
// clicked or assigned, leave the window on the downloader page.
#include <glib.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bridge/report.h"
#include "bridge/state.h"
#include "config/app_context.h"
#include "main/invoke_handler.h"
#include "main/main_window.h"
#include "shell/app.h"
#include "support/patience.h"
#include "support/url_sink.h"

using namespace kelvo_app;
using nlohmann::json;

namespace {

// Reports the failure and ends the test with _exit(1), which works from any thread, including the
// detached senders and the GLib timeout. _exit skips stdio flushing, so the flush before it is
// what makes the message appear.
[[noreturn]] void fail(const std::string& why) {
  std::printf("FAIL: %s\n", why.c_str());
  std::fflush(stdout);
  _exit(1);
}

void ok(const std::string& what) {
  std::printf("ok: %s\n", what.c_str());
  // Flushed at once so every "ok" line is already out when a later check or success ends the
  // process with _exit.
  std::fflush(stdout);
}

// Lines that need every escape the page channel knows.
std::string line_text(char thread, int i) {
  // The thread letter comes first, so t_lines_result can sort lines by their first character:
  // line_text('A', 7) begins "A7".
  std::string text(1, thread);
  // The tail holds a quote, a backslash, a tab, an ESC control byte, non-ASCII letters, U+2028 and
  // a "/", so each line needs every escape the page channel knows.
  text.append(std::to_string(i)).append(" \"q\" \\ \t \x1b Größe … \u2028 a/b");
  return text;
}

// The page first collects the relay's two rejections. It then has one line sent before
// window.kelvoTask exists, and uncaught errors are counted in __errors. Finally it defines a
// callback that buffers text and splits it at newlines, since pieces need not match lines, and
// reports what it got once it sees "DONE".
const char* kReportPage = R"HTML(<!doctype html><meta charset="utf-8"><script>
window.__errors = 0;
window.addEventListener("error", () => window.__errors++);
const inv = (c, a) => window.__kelvoIpc.invoke(c, a || {});
(async () => {
  const denied = await inv("qb_fetch", {url: "https://elsewhere.example/api/x", method: "GET"}).then(() => "resolved", e => e);
  const argError = await inv("qb_fetch", {method: "GET"}).then(() => "resolved", e => e);
  await inv("t_relay_result", {denied, argError});
  await inv("t_send_early");
  await new Promise(r => setTimeout(r, 300));
  const got = [];
  let buffer = "";
  window.kelvoTask = (text) => {
    buffer += text;
    let at;
    while ((at = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, at);
      buffer = buffer.slice(at + 1);
      if (line === "DONE") { inv("t_lines_result", {lines: got, errors: window.__errors}); return; }
      got.push(line);
    }
  };
  await inv("t_send_lines");
})();
</script>)HTML";

// Runs once the downloader page has loaded; until then it asks to be run again.
const char* kLinkProbe = R"JS((async () => {
  if (location.href !== "kelvo://localhost/kelvo-downloader/index.html" || document.readyState !== "complete") {
    window.__kelvoIpc.invoke("t_not_loaded", {});
    return;
  }
  const a = document.createElement("a");
  a.href = "https://example.com/clicked";
  a.textContent = "x";
  document.body.appendChild(a);
  a.click();
  await new Promise(r => setTimeout(r, 500));
  location.href = "https://example.com/assigned";
  await new Promise(r => setTimeout(r, 1000));
  window.__kelvoIpc.invoke("t_location", {href: location.href});
})();)JS";

}  // namespace

int main() {
  // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array.
  char dir[] = "/tmp/kelvo-e2e-XXXXXX";
  if (!mkdtemp(dir)) fail("mkdtemp");
  kelvo_test::install_url_sink(dir);  // private XDG data, config and cache folders

  shell::AppConfig config = config::build_app_context(config::embedded_asset_table());
  auto real_assets = config.assets;
  // rfind at position 0 is a prefix test. Only the test page's address gets the embedded page;
  // every other address, including the downloader page loaded later, still comes from the real
  // table.
  config.assets = [real_assets](const std::string& url) {
    if (url.rfind("kelvo://localhost/__test/report.html", 0) == 0)
      return shell::AssetResponse{200, "text/html", kReportPage};
    return real_assets(url);
  };

  shell::Builder builder;
  builder.plugin_opener();
  builder.manage(bridge::State{});
  // Commands starting with t_ are handled here. Everything else, such as the page's qb_fetch
  // calls, falls through to app::invoke_handler at the end.
  builder.invoke_handler([](shell::Invocation& call) {
    // A call without arguments gets an empty object, so each args.value below returns its default.
    const json args = call.args ? *call.args : json::object();
    auto window = call.window;
    if (call.command == "t_relay_result") {
      call.responder.resolve(nullptr);
      // The first rejection is for an address outside the site. The second must name the missing
      // `url` argument and the command.
      if (args.value("denied", "") != "nicht erlaubt") fail("relay outside the site: " + args.value("denied", ""));
      std::string arg_error = args.value("argError", "");
      if (arg_error.find("`url`") == std::string::npos || arg_error.find("qb_fetch") == std::string::npos)
        fail("relay argument error: " + arg_error);
      ok("the relay's rejections reach the page as their texts");
      return true;
    }
    if (call.command == "t_send_early") {
      // The page has not defined its callback yet; any error this raises would show up in its
      // __errors count.
      bridge::report_line(window, "lost");
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "t_send_lines") {
      // The call is resolved and the sending moved off the handler, so the main loop stays free to
      // deliver lines while 1000 of them are sent. "DONE" follows both joins, so it is always the
      // last line.
      call.responder.resolve(nullptr);
      std::thread([window] {
        std::thread a([window] { for (int i = 0; i < 500; ++i) bridge::report_line(window, line_text('A', i)); });
        std::thread b([window] { for (int i = 0; i < 500; ++i) bridge::report_line(window, line_text('B', i)); });
        a.join();
        b.join();
        bridge::report_line(window, "DONE");
      }).detach();
      return true;
    }
    if (call.command == "t_lines_result") {
      call.responder.resolve(nullptr);
      // The default of -1 makes a report without an errors field fail.
      if (args.value("errors", -1) != 0) fail("a line without a callback raised an error");
      ok("a line sent before the callback exists raises nothing");
      std::vector<std::string> a, b;
      for (const auto& l : args["lines"]) {
        auto s = l.get<std::string>();
        (s[0] == 'A' ? a : b).push_back(s);
      }
      // Each thread's lines are compared index by index with what it sent. A lost, altered or
      // reordered line fails, while A and B lines may still interleave.
      if (a.size() != 500 || b.size() != 500) fail("lines lost: " + std::to_string(a.size() + b.size()));
      for (int i = 0; i < 500; ++i)
        if (a[i] != line_text('A', i) || b[i] != line_text('B', i)) fail("line " + std::to_string(i) + " differs");
      ok("lines from two threads arrive in order, byte for byte");
      window->navigate("kelvo://localhost/kelvo-downloader/index.html");
      // The probe may run before the downloader page has loaded; it then calls t_not_loaded, which
      // evaluates it again.
      window->eval(kLinkProbe);
      return true;
    }
    if (call.command == "t_not_loaded") {
      call.responder.resolve(nullptr);
      // The retry waits 200 ms on a thread of its own, so the handler returns at once.
      std::thread([window] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        window->eval(kLinkProbe);
      }).detach();
      return true;
    }
    if (call.command == "t_location") {
      call.responder.resolve(nullptr);
      std::string href = args.value("href", "");
      if (href != "kelvo://localhost/kelvo-downloader/index.html") fail("window left its page: " + href);
      ok("external addresses leave the window on its page");
      std::fflush(stdout);
      // Ends the whole run with success without stopping the main loop; the flush above is needed
      // because _exit skips it.
      _exit(0);
    }
    return app::invoke_handler(call);
  });
  builder.setup([](const shell::App& app) -> std::optional<std::string> {
    // Uses the real main window description and replaces only its page, so the checks run against
    // the program's own window settings.
    auto d = app::main_window_description(app);
    d.page = "__test/report.html";
    return app.create_window(std::move(d));
  });

  std::string error;
  auto runtime = builder.build(std::move(config), &error);
  if (!runtime) fail("build: " + error);
  // A watchdog: if no result ends the run within the patient form of 240 seconds, fail exits, so
  // the callback never returns.
  g_timeout_add_seconds(kelvo_test::patient_seconds(std::chrono::seconds(240)), [](gpointer) -> gboolean { fail("timed out"); }, nullptr);
  runtime->run();
}
