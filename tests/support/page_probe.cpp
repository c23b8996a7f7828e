/*
 * Lets a test see the program's page from outside. run_probed_program builds the program's own
 * window with kProbeScript added, after filling in the selector table. Every 50 ms the script
 * sends the changed layout through the t_page_state command. The invoke handler writes each report
 * whole to the state file. read_page_state parses that file into a PageState, turning CSS pixels
 * into window pixels by the reported devicePixelRatio. The test steers the page with Unix signals:
 * each one runs a piece of JavaScript in the main window through probed_app. ask_page(pid, …)
 * sends one and waits for the report it causes.
 */
#include "support/page_probe.h"

#include <glib-unix.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bridge/job_page.h"
#include "bridge/state.h"
#include "main/configuration.h"
#include "main/invoke_handler.h"
#include "main/main_window.h"
#include "shell/app.h"
#include "support/command_output.h"
#include "support/tool_stand_ins.h"

namespace kelvo_test {

namespace {

// Reports on every frame's worth of time, but only what changed since the last report.
// Once quiet, it reports only when asked (see kQuietSignal and kReportSignal): a test
// that judges the untouched window must not have the page talk to the program.
const char* kProbeScript = R"JS((function () {
  var wanted = __WANTED__, last = '', quiet = false, tabs = 0;
  // Tab presses the page has received, so a test knows when its keys have all arrived.
  // Shift+Tab reaches WebKitGTK's page under another key name, with the same key code.
  addEventListener('keydown', function (e) { if (e.key === 'Tab' || e.keyCode === 9) tabs++; }, true);
  function corner(cs) {
    return Math.max(parseFloat(cs.borderTopLeftRadius) || 0, parseFloat(cs.borderTopRightRadius) || 0,
                    parseFloat(cs.borderBottomLeftRadius) || 0, parseFloat(cs.borderBottomRightRadius) || 0);
  }
  function describe(list) {
    var el = list[0];
    if (!el) return null;
    var r = el.getBoundingClientRect(), cs = getComputedStyle(el);
    return {count: list.length, x: r.left, y: r.top, width: r.width, height: r.height, radius: corner(cs),
            shown: r.width > 0 && r.height > 0 && cs.visibility !== 'hidden', disabled: !!el.disabled,
            focused: document.activeElement === el, focus_visible: el.matches(':focus-visible'),
            classes: String(el.className || ''), text: (el.textContent || '').slice(0, 400),
            value: typeof el.value === 'string' ? el.value : ''};
  }
  function report(asked) {
    if (!document.body || !window.__kelvoIpc || (quiet && !asked)) return;
    var doc = document.scrollingElement || document.documentElement;
    var out = {url: location.href, width: innerWidth, height: innerHeight, scale: devicePixelRatio || 1,
               scroll_y: doc.scrollTop, scroll_height: doc.scrollHeight, quiet: quiet, tabs: tabs, elements: {},
               active: null};
    var active = document.activeElement;
    if (active && active !== document.body && active !== document.documentElement) out.active = describe([active]);
    for (var name in wanted) out.elements[name] = describe(document.querySelectorAll(wanted[name]));
    var text = JSON.stringify(out);
    if (text === last && !asked) return;
    last = text;
    Promise.resolve(window.__kelvoIpc.invoke('t_page_state', {state: text})).catch(function () { last = ''; });
  }
  window.__kelvoProbe = {
    quiet: function () { quiet = true; report(true); },
    once: function () { report(true); }
  };
  setInterval(report, 50);
})();)JS";

// operator[] returns this for unknown names; it lives for the whole program, so the returned
// reference stays valid.
const PageElement kMissing{};

// Set in setup, because a signal callback receives only its script and has to find the window
// through this.
kelvo_app::shell::App probed_app;

// G_SOURCE_CONTINUE keeps the signal source installed, so every later signal of the same kind runs
// its script again.
gboolean ask_page(gpointer script) {
  if (auto window = probed_app.window("main")) window->eval(static_cast<const char*>(script));
  return G_SOURCE_CONTINUE;
}

// CSS pixels times scale, rounded: 10.5 at scale 2 gives 21. A missing or non-numeric field gives
// 0.
int px(const nlohmann::json& value, double scale) {
  return value.is_number() ? static_cast<int>(std::lround(value.get<double>() * scale)) : 0;
}

// A null item (describe found no match, or there is no active element) leaves e at its defaults,
// with found false.
void read_element(const nlohmann::json& item, double scale, PageElement& e) {
  if (!item.is_object()) return;
  e.found = true;
  e.count = item.value("count", 0);
  // Edges rounded one by one, so that neighbouring boxes stay neighbours.
  int left = px(item["x"], scale), top = px(item["y"], scale);
  // Take x 10.3 and width 20.3 at scale 1: left is 10 and right is round(30.6), which is 31, so
  // the width is 21. A box starting at 30.6 then begins at 31, right where this one ends.
  int right = static_cast<int>(std::lround((item.value("x", 0.0) + item.value("width", 0.0)) * scale));
  int bottom = static_cast<int>(std::lround((item.value("y", 0.0) + item.value("height", 0.0)) * scale));
  e.box = {left, top, right - left, bottom - top};
  // A pill 100×30 reporting radius 999 gets radius 15, so face() stays inside the box.
  e.radius = std::min({px(item["radius"], scale), e.box.width / 2, e.box.height / 2});
  e.shown = item.value("shown", false);
  e.disabled = item.value("disabled", false);
  e.focused = item.value("focused", false);
  e.focus_visible = item.value("focus_visible", false);
  e.classes = item.value("classes", "");
  e.text = item.value("text", "");
  e.value = item.value("value", "");
}

}  // namespace

// Take x 0, width 10 and d 6: width − 2d is −2, so the width becomes 1 and x becomes the old
// centre, 5, rather than 6.
Rect Rect::inset(int d) const {
  Rect r{x + d, y + d, std::max(1, width - 2 * d), std::max(1, height - 2 * d)};
  if (width - 2 * d < 1) r.x = centre_x();
  if (height - 2 * d < 1) r.y = centre_y();
  return r;
}

// Looking up a missing name neither inserts it nor throws.
const PageElement& PageState::operator[](const std::string& name) const {
  auto it = elements.find(name);
  return it == elements.end() ? kMissing : it->second;
}

// A missing file, a partly written one or invalid JSON parses, with exceptions off, to a
// non-object and yields valid == false.
PageState read_page_state(const std::string& state_file) {
  PageState state;
  std::ifstream in(state_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return state;
  // Read first, since every pixel value below is scaled by it.
  const double scale = json.value("scale", 1.0);
  state.valid = true;
  state.url = json.value("url", "");
  state.quiet = json.value("quiet", false);
  state.tab_presses = json.value("tabs", 0);
  state.width = px(json["width"], scale);
  state.height = px(json["height"], scale);
  state.scroll_y = px(json["scroll_y"], scale);
  state.scroll_height = px(json["scroll_height"], scale);
  // A report without elements leaves the map empty. Each named entry is created, even for an
  // element that was not found.
  for (const auto& [name, item] : json["elements"].items()) read_element(item, scale, state.elements[name]);
  read_element(json["active"], scale, state.active);
  return state;
}

// The old file is removed first, so an earlier report cannot pass for the answer to this signal.
PageState ask_page(pid_t program, const std::string& state_file, int signal) {
  std::remove(state_file.c_str());
  kill(program, signal);
  PageState page;
  eventually(
      [&] {
        page = read_page_state(state_file);
        // A report the page had begun before it fell silent may still land first.
        return page.valid && (signal != kQuietSignal || page.quiet);
      },
      std::chrono::seconds(60));
  return page;
}

// xdotool works in screen coordinates, so the window's origin is added to the box centre.
void click_centre(int origin_x, int origin_y, const Rect& box) {
  command_output("xdotool mousemove " + std::to_string(origin_x + box.centre_x()) + " " +
                 std::to_string(origin_y + box.centre_y()) + " click 1");
}

void run_probed_program(const std::string& state_file, const std::string& selectors_json) {
  using namespace kelvo_app;
  auto selectors = nlohmann::json::parse(selectors_json, nullptr, false);
  if (!selectors.is_object()) {
    std::fprintf(stderr, "probe: selectors are no JSON object\n");
    _exit(2);
  }
  std::string probe = kProbeScript;
  // 10 is the length of "__WANTED__". The selectors are dumped as JSON, which the script reads as
  // an object literal.
  probe.replace(probe.find("__WANTED__"), 10, selectors.dump());

  shell::Builder builder;
  builder.plugin_opener();
  builder.manage(bridge::State{});
  builder.on_page_loaded(bridge::page_loaded);
  builder.invoke_handler([state_file](shell::Invocation& call) {
    // Every other command goes to the program's own handler, so the page behaves as it does in the
    // real program.
    if (call.command != "t_page_state") return app::invoke_handler(call);
    // Written aside and renamed, so that a reader never sees half a report.
    const std::string part = state_file + ".part";
    // A call without arguments writes an empty file, which read_page_state reports as invalid.
    std::ofstream(part, std::ios::binary) << (call.args ? call.args->value("state", "") : "");
    // The rename replaces the old file in one step, so a reader sees either the old report or the
    // new one.
    std::rename(part.c_str(), state_file.c_str());
    // Resolving settles the page's promise; on a rejection the script clears last and resends the
    // same report.
    call.responder.resolve(nullptr);
    return true;
  });
  builder.setup([probe](const shell::App& app) -> std::optional<std::string> {
    auto d = app::main_window_description(app);
    d.init_scripts.push_back(probe);
    auto error = app.create_window(std::move(d));
    // Asked from outside, so that the test itself never touches the window.
    probed_app = app;
    // The const_cast only fits the gpointer parameter; ask_page reads the string and never writes
    // to it.
    g_unix_signal_add(kQuietSignal, ask_page, const_cast<char*>("window.__kelvoProbe&&window.__kelvoProbe.quiet()"));
    g_unix_signal_add(kReportSignal, ask_page, const_cast<char*>("window.__kelvoProbe&&window.__kelvoProbe.once()"));
    g_unix_signal_add(kReloadSignal, ask_page, const_cast<char*>("location.reload()"));
    return error;
  });
  std::string error;
  auto runtime = builder.build(app::build_configuration(), &error);
  if (!runtime) {
    std::fprintf(stderr, "probe: %s\n", error.c_str());
    _exit(1);
  }
  runtime->run();
  _exit(0);  // not reached; the compiler cannot see through the virtual call
}

}  // namespace kelvo_test
