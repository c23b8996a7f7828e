#include "bridge/report.h"

namespace kelvo_app::bridge {

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

void eval_in_page(const shell::WindowPtr& window, std::string script) {
  if (!window) return;
  window->eval(std::move(script));
}

void report_line(const shell::WindowPtr& window, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  eval_in_page(window, "window.kelvoTask&&window.kelvoTask(" + json_string(text) + ")");
}

void report_saved(const shell::WindowPtr& window, bool ok, std::string_view path) {
  std::string json = std::string("{\"ok\":") + (ok ? "true" : "false") +
                     ",\"path\":" + json_string(path) + "}";
  eval_in_page(window, "window.kelvoSaved&&window.kelvoSaved(" + json + ")");
}

}  // namespace kelvo_app::bridge
