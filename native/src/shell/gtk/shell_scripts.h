#pragma once
// The shell's own page scripts, injected before every other script.
namespace kelvo_app::shell::gtk {

// The header that carries this run's IPC key. A no-cors request or a form cannot
// carry it, and a request that can comes with an Origin header from any other origin.
inline constexpr const char* kIpcKeyHeader = "X-Kelvo-Ipc";
// Stands for the key in kIpcScript; replaced when a window is created.
inline constexpr const char* kIpcKeyToken = "__KELVO_IPC_KEY__";

// Defines window.__kelvoIpc.invoke(command, args) over the original fetch: a POST to
// kelvo://localhost/__ipc/<command> whose answer resolves (200, JSON) or rejects (text).
// Only documents of our own origin get the key; the key stays outside invoke's source
// text, which a page could read.
inline constexpr const char* kIpcScript = R"JS((function () {
  if (window.__kelvoIpc) return;
  var post = window.fetch.bind(window);
  var base = "kelvo://localhost/__ipc/";
  var own = location.origin === "kelvo://localhost";
  var key = own ? "__KELVO_IPC_KEY__" : "";
  function invoke(command, args) {
    if (!own) return Promise.reject("command " + command + " is not allowed from this page");
    var body = JSON.stringify(args === undefined ? {} : args);
    return post(base + encodeURIComponent(String(command)), {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kelvo-Ipc": key },
      body: body
    }).then(function (response) {
      return response.text().then(function (text) {
        if (response.ok) return text ? JSON.parse(text) : null;
        throw text;
      });
    });
  }
  Object.defineProperty(window, "__kelvoIpc", {
    value: Object.freeze({ invoke: invoke }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";

// The open-URL facility's page script: links meant for a new window (target _blank,
// or Ctrl/Shift held) go to the system's default handler.
inline constexpr const char* kOpenerScript = R"JS((function () {
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n && n.tagName && String(n.tagName).toUpperCase() === "A") { a = n; break; }
    }
    if (!a || !a.hasAttribute("href")) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    try {
      window.__kelvoIpc.invoke("opener|open_url", { url: url.href }).catch(function () {});
    } catch (_) {}
  });
})();)JS";

}  // namespace kelvo_app::shell::gtk
