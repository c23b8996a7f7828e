#pragma once
// The shell's own page scripts, injected before every other script.
namespace kelvo_app::shell::gtk {

// Defines window.__kelvoIpc.invoke(command, args) over the original fetch: a POST to
// kelvo://localhost/__ipc/<command> whose answer resolves (200, JSON) or rejects (text).
inline constexpr const char* kIpcScript = R"JS((function () {
  if (window.__kelvoIpc) return;
  var post = window.fetch.bind(window);
  var base = "kelvo://localhost/__ipc/";
  function invoke(command, args) {
    var body = JSON.stringify(args === undefined ? {} : args);
    return post(base + encodeURIComponent(String(command)), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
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
