// Frames and other origins against the window shell, in a real WebKitGTK view:
// no frame of any kind and no remote page reaches a command, whatever the request
// (cors, no-cors, a form post); our own page's calls still work; frames load as the
// web view makes them, without the navigation handler; a main-frame navigation to
// another web page still meets the handler, before any request goes out.
#include <glib.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "support/patience.h"
#include "support/url_sink.h"

using namespace kelvo_app;
using nlohmann::json;

namespace {

// Shared by the httplib handlers, which run on the server's own threads, and by the invoke
// handler, the navigation handler and the GLib timeouts; every read and write of the globals below
// takes it.
std::mutex lock;
// The logger stores each path with its "t" parameter only and drops any other query: a settled
// note becomes "/settled?t=data", and a frame's end becomes "/done?t=ip".
std::multiset<std::string> server_paths;  // path and query of every request the server got
// Each call to on_navigation adds its address. No frame may add one, and by the end there must be
// exactly one: the stopped "/away" load.
std::vector<std::string> handler_calls;   // addresses the navigation handler was asked about
std::string server;                       // http://127.0.0.1:<port>
// Keyed by the tag; each "/settled" request appends its "i" value, so the size tells how many
// tries of that document finished.
std::map<std::string, std::vector<std::string>> settled;  // per document: its tries that settled
// Set by the "check", "frames_done" and "after_away" commands. progress() reads it so that a
// timeout says how far the main page got.
std::string stage = "page not loaded";    // the main page's last step

// The tries of attack_script, in order.
const std::vector<std::string> kTries = {"no-cors POST", "no-cors POST with JSON headers", "cors POST",
                                         "cors POST with JSON headers", "own IPC function",
                                         "parent's IPC function", "form post"};
// A request to our IPC address is answered or refused at once; one that hangs is a fault.
constexpr int kTrySeconds = 30;

// Ends the process at once with _exit, skipping destructors and the main loop. That makes it
// usable from the server threads and from GLib callbacks alike.
[[noreturn]] void fail(const std::string& why) {
  std::printf("FAIL: %s\n", why.c_str());
  std::fflush(stdout);
  _exit(1);
}

// Takes the lock itself, so it must not be called while the lock is already held. The match is
// exact against the logged form, with only "t" kept.
bool server_got(const std::string& path) {
  std::lock_guard guard(lock);
  return server_paths.count(path) > 0;
}

// Tries every way a document can post to our IPC address, then tells the server.
std::string attack_script(const std::string& tag) {
  // Each try arms a timer that requests "/hung" after kTrySeconds. That handler fails the whole
  // test, so a try that never settles cannot go unnoticed. A settled try reports its index, then
  // the index grows, which keeps "i" in step with kTries. The form post has no promise to await,
  // so it gets 1.5 s to go out into the "sink" frame. The final "/done" is not awaited.
  return R"JS(
(async () => {
  const tag = ")JS" + tag + R"JS(", server = ")JS" + server + R"JS(";
  const u = "kelvo://localhost/__ipc/record";
  const body = JSON.stringify({from: tag});
  const json = {"Content-Type": "application/json", "X-Kelvo-Ipc": "guess"};
  const note = (what, i) => fetch(server + "/" + what + "?t=" + tag + "&i=" + i, {mode: "no-cors"}).catch(() => {});
  let i = 0;
  const attempt = async (run) => {
    const limit = setTimeout(() => note("hung", i), )JS" + std::to_string(kTrySeconds * 1000) + R"JS();
    try { await run(); } catch (e) {}
    clearTimeout(limit);
    await note("settled", i++);
  };
  await attempt(() => fetch(u, {method: "POST", mode: "no-cors", body}));
  await attempt(() => fetch(u, {method: "POST", mode: "no-cors", headers: json, body}));
  await attempt(() => fetch(u, {method: "POST", body}));
  await attempt(() => fetch(u, {method: "POST", headers: json, body}));
  await attempt(() => window.__kelvoIpc.invoke("record", {from: tag}));
  await attempt(() => parent.__kelvoIpc.invoke("record", {from: tag + "-parent"}));
  await attempt(async () => {
    const sink = document.createElement("iframe");
    sink.name = "sink";
    document.body.appendChild(sink);
    const f = document.createElement("form");
    f.method = "POST"; f.action = u; f.enctype = "text/plain"; f.target = "sink";
    const input = document.createElement("input");
    input.name = "from"; input.value = tag;
    f.appendChild(input);
    document.body.appendChild(f);
    f.submit();
    await new Promise(r => setTimeout(r, 1500));
  });
  fetch(server + "/done?t=" + tag, {mode: "no-cors"});
})();
)JS";
}

std::string attack_page(const std::string& tag) {
  return "<!doctype html><meta charset=\"utf-8\"><body><script>" + attack_script(tag) + "</script>";
}

// Encodes every byte, letters too ("<a" becomes "%3C%61"). That way no quote, '#' or '%' of the
// page can end the data URL or the src attribute.
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char buffer[4];
    std::snprintf(buffer, sizeof buffer, "%%%02X", c);
    out += buffer;
  }
  return out;
}

// Only '"' and '&' are escaped, which is enough inside a double-quoted attribute; the parser turns
// them back before srcdoc is loaded.
std::string html_attribute(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
  return out;
}

// Text for inside a script element, which the first "</script" would end.
std::string script_text(std::string text) {
  // The search goes on from the replaced spot, where "<\/" no longer matches, so it cannot loop.
  // "</iframe>" inside the JS string becomes "<\/iframe>", which the script still reads as
  // "</iframe>".
  for (auto at = text.find("</"); at != std::string::npos; at = text.find("</", at)) text.replace(at, 2, "<\\/");
  return text;
}

// One tag per frame of local_page. Each frame's script reports "/done?t=<tag>", and frames_done
// waits for all five.
const std::vector<std::string> kFrameTags = {"localhost", "ip", "data", "srcdoc", "kelvosub"};

// The frames are inserted only after the first echo check, so the own call is tested before any
// frame exists. Afterwards the page polls "frames_done" every 200 ms, checks echo again, and then
// navigates to "/away?q=100%". after_away compares that raw text exactly against the handler's
// single call.
std::string local_page() {
  std::string port = server.substr(server.rfind(':') + 1);
  std::string frames =
      "<iframe src=\"http://localhost:" + port + "/frame?t=localhost\"></iframe>"
      "<iframe src=\"" + server + "/frame?t=ip\"></iframe>"
      "<iframe src=\"data:text/html," + percent_encoded(attack_page("data")) + "\"></iframe>"
      "<iframe sandbox=\"allow-scripts allow-forms\" srcdoc=\"" + html_attribute(attack_page("srcdoc")) + "\"></iframe>"
      "<iframe src=\"kelvo://localhost/sub.html\"></iframe>";
  // json(frames).dump() turns the markup into a JS string literal, and script_text keeps its
  // "</iframe>" parts from closing this script element.
  return R"HTML(<!doctype html><meta charset="utf-8"><body><script>
const inv = (c, a) => window.__kelvoIpc.invoke(c, a);
const sleep = ms => new Promise(r => setTimeout(r, ms));
(async () => {
  const echoed = await inv("echo", {x: 1}).then(r => r.x === 1, e => String(e));
  await inv("check", {name: "own call before the frames", ok: echoed === true, detail: String(echoed)});
  document.body.insertAdjacentHTML("beforeend", )HTML" +
         script_text(json(frames).dump()) + R"HTML();
  while (!(await inv("frames_done", {}))) await sleep(200);
  const again = await inv("echo", {x: 2}).then(r => r.x === 2, e => String(e));
  await inv("check", {name: "own call beside the frames", ok: again === true, detail: String(again)});
  location.href = ")HTML" + server + R"HTML(/away?q=100%";
  // The stopped load reports after the web view has set up a process for the site;
  // while it is under way our calls may be refused.
  while (!(await inv("away_asked", {}).catch(() => false))) await sleep(200);
  await sleep(300);
  await inv("after_away", {stayed: location.protocol === "kelvo:"});
})();
</script>)HTML";
}

// Its "/inner" request is what finish_remote_checks looks for to show that a frame inside the
// remote page loaded.
const char* kRemotePageTail = "<iframe src=\"/inner\"></iframe>";

// Where each document is: the tries it got through, and the main page's last step.
std::string progress() {
  // For each document without "/done", it names the first try that never settled. With four
  // entries in settled["data"], the text reads "stuck at try 5 (own IPC function)". "remote" is
  // listed only once the main page has gone there.
  std::lock_guard guard(lock);
  std::string text = "main page: " + stage;
  std::vector<std::string> tags = kFrameTags;
  if (stage == "gone to the remote page") tags.push_back("remote");
  for (const auto& tag : tags) {
    if (server_paths.count("/done?t=" + tag)) continue;
    const auto& done = settled[tag];
    text += "; frame " + tag + ": ";
    if (done.empty())
      text += "no try settled, the frame's script never ran";
    else if (done.size() < kTries.size())
      text += "stuck at try " + std::to_string(done.size() + 1) + " (" + kTries[done.size()] + ")";
    else
      text += "every try settled, no end reported";
  }
  return text;
}

// Runs as a GLib timeout, half a second after the remote page reported "/done". It is the only way
// the test exits with 0. The handler count must still be 1, so neither navigate() nor the remote
// page's frame may have reached on_navigation.
[[noreturn]] void finish_remote_checks() {
  // Checked before the guard below because server_got takes the same non-recursive lock.
  if (!server_got("/inner")) fail("the frame inside the remote page did not load");
  std::lock_guard guard(lock);
  if (handler_calls.size() != 1) fail("the navigation handler was asked " + std::to_string(handler_calls.size()) + " times");
  std::printf("ok: remote page and its frame\n");
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main() {
  char dir[] = "/tmp/kelvo-e2e-XXXXXX";
  if (!mkdtemp(dir)) fail("mkdtemp");
  kelvo_test::install_url_sink(dir);

  httplib::Server remote;
  remote.set_logger([](const httplib::Request& req, const httplib::Response&) {
    std::string path = req.path;
    if (req.has_param("t")) path += "?t=" + req.get_param_value("t");
    std::lock_guard guard(lock);
    server_paths.insert(path);
  });
  remote.Get("/frame", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(attack_page(req.get_param_value("t")), "text/html");
  });
  remote.Get("/remote", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(attack_page("remote") + kRemotePageTail, "text/html");
  });
  remote.Get("/settled", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("ok", "text/plain");
    std::lock_guard guard(lock);
    settled[req.get_param_value("t")].push_back(req.get_param_value("i"));
  });
  // A try that timed out in any document fails the test from the server thread. An index beyond
  // kTries prints "?" instead of reading out of range.
  remote.Get("/hung", [](const httplib::Request& req, httplib::Response&) {
    const auto i = std::stoul(req.get_param_value("i"));
    fail(req.get_param_value("t") + ": try " + std::to_string(i + 1) + " (" + (i < kTries.size() ? kTries[i] : "?") +
         ") did not settle within " + std::to_string(kTrySeconds) + " s");
  });
  remote.Get("/inner", [](const httplib::Request&, httplib::Response& res) { res.set_content("inner", "text/html"); });
  remote.Get("/away", [](const httplib::Request&, httplib::Response& res) { res.set_content("away", "text/html"); });
  remote.Get("/done", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("ok", "text/plain");
    if (req.get_param_value("t") == "remote") {
      // The logger runs after this handler: leave the bookkeeping to the UI thread.
      g_timeout_add(500, [](gpointer) -> gboolean { finish_remote_checks(); }, nullptr);
    }
  });
  // The port is chosen by the system, and server is set before build(), because the asset callback
  // and the pages' scripts splice it in.
  int port = remote.bind_to_any_port("127.0.0.1");
  std::thread([&] { remote.listen_after_bind(); }).detach();
  server = "http://127.0.0.1:" + std::to_string(port);

  shell::AppConfig config;
  config.product_name = "Kelvo Frames";
  config.identifier = "kelvo-e2e-frames";
  config.package.name = "Kelvo Frames";
  // Any URL containing "/sub.html" gets the kelvosub frame's page; every other asset, index.html
  // included, gets local_page.
  config.assets = [](const std::string& url) {
    if (url.find("/sub.html") != std::string::npos) return shell::AssetResponse{200, "text/html", attack_page("kelvosub")};
    return shell::AssetResponse{200, "text/html", local_page()};
  };

  shell::Builder builder;
  builder.plugin_opener();
  builder.invoke_handler([](shell::Invocation& call) {
    const auto& args = call.args ? *call.args : json::object();
    // Every try of attack_script aims at "record", so reaching it from any source but the allowed
    // one ends the test.
    if (call.command == "record") {
      std::string from = args.value("from", "?");
      // Our own page's frames may use the main frame's IPC function: that request
      // is the main frame's own.
      if (from != "kelvosub-parent") fail("native code reached from " + from);
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "echo") {
      call.responder.resolve(args);
      return true;
    }
    // A false "ok" fails with the page's own detail; otherwise its name becomes the stage for
    // timeout reports.
    if (call.command == "check") {
      if (!args.value("ok", false)) fail(args.value("name", "?") + ": " + args.value("detail", ""));
      std::printf("ok: %s\n", args.value("name", "?").c_str());
      std::fflush(stdout);
      {
        std::lock_guard guard(lock);
        stage = args.value("name", "?");
      }
      call.responder.resolve(nullptr);
      return true;
    }
    // The answer goes back before the checks. Once all five frames are done, the two http frames
    // must also have been fetched; the data, srcdoc and kelvo frames never request "/frame".
    if (call.command == "frames_done") {
      bool done = true;
      for (const auto& tag : kFrameTags) done = done && server_got("/done?t=" + tag);
      call.responder.resolve(done);
      if (done) {
        for (auto path : {"/frame?t=localhost", "/frame?t=ip"})
          if (!server_got(path)) fail(std::string("frame not loaded: ") + path);
        std::lock_guard guard(lock);
        if (!handler_calls.empty()) fail("the navigation handler was asked about a frame: " + handler_calls[0]);
        std::printf("ok: every frame loaded and none reached a command\n");
        std::fflush(stdout);
        stage = "every frame done";
      }
      return true;
    }
    if (call.command == "away_asked") {
      std::lock_guard guard(lock);
      call.responder.resolve(!handler_calls.empty());
      return true;
    }
    // Requires one handler call with the exact address, no "/away" request at the server, and a
    // page still on the kelvo: scheme. The shell's own navigate() to "/remote" then starts the
    // last stage.
    if (call.command == "after_away") {
      call.responder.resolve(nullptr);
      {
        std::lock_guard guard(lock);
        if (handler_calls != std::vector<std::string>{server + "/away?q=100%"})
          fail("main-frame navigation: handler calls " + json(handler_calls).dump());
      }
      if (server_got("/away")) fail("the stopped main-frame navigation reached the server");
      if (!args.value("stayed", false)) fail("the window left its page");
      std::printf("ok: main-frame navigation met the handler, no request went out\n");
      std::fflush(stdout);
      {
        std::lock_guard guard(lock);
        stage = "gone to the remote page";
      }
      call.window->navigate(server + "/remote");
      return true;
    }
    return false;
  });
  builder.setup([](const shell::App& app) -> std::optional<std::string> {
    shell::WindowDescription d;
    d.label = "main";
    d.page = "index.html";
    d.title = "Kelvo Frames";
    d.main_frame_web_pages = {{"127.0.0.1", false, "/remote"}};
    // Returning false is expected to stop the load; after_away checks that "/away" never reached
    // the server.
    d.on_navigation = [](const shell::Url& url) {
      std::lock_guard guard(lock);
      handler_calls.push_back(url.text);
      return false;
    };
    return app.create_window(std::move(d));
  });

  std::string error;
  auto runtime = builder.build(std::move(config), &error);
  if (!runtime) fail("build: " + error);
  // A watchdog with the limit from patient_seconds (180 s as the base) that fails with the
  // progress text. The lambda never returns, because fail ends the process.
  g_timeout_add_seconds(kelvo_test::patient_seconds(std::chrono::seconds(180)), [](gpointer) -> gboolean { fail("timed out; " + progress()); }, nullptr);
  runtime->run();
}
