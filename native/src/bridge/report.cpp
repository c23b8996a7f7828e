/*
 * Every report goes to the page as a script call on the calling window; a null window drops the
 * report, so callers never check it.
 */
#include "bridge/report.h"

#include "util/text.h"

namespace kelvo_app::bridge {

void eval_in_page(const shell::WindowPtr& window, std::string script) {
  if (!window) return;
  window->eval(std::move(script));
}

void report_line(const shell::WindowPtr& window, std::string_view line) {
  if (!window) return;
  std::string text(line);
  // The newline ends the line, since the page splits the text it receives on "\n".
  text.push_back('\n');
  window->call_with_text(kTaskFunction, std::move(text));
}

void report_saved(const shell::WindowPtr& window, bool ok, std::string_view path) {
  std::string json = std::string("{\"ok\":") + (ok ? "true" : "false") +
                     ",\"path\":" + util::json_string(path) + "}";
  eval_in_page(window, "window.kelvoSaved&&window.kelvoSaved(" + json + ")");
}

}  // namespace kelvo_app::bridge
