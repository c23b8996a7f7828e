/*
 * Builds a WebKit content-rule list as JSON. The first rule blocks every http and https document
 * loaded into the top frame. Each WebPageRule adds a later ignore-previous-rules entry that lifts
 * the block for URLs its pattern matches, since later rules override earlier ones.
 */
#include "shell/gtk/main_frame_rules.h"

#include <nlohmann/json.hpp>

namespace kelvo_app::shell::gtk {

namespace {

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A backslash goes before every regex metacharacter, so a dot in a host matches only a literal
    // dot.
    if (std::string_view(".*+?()[]{}^$|\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

nlohmann::json main_frame_page_trigger(std::string pattern) {
  return {{"url-filter", std::move(pattern)},
          {"url-filter-is-case-sensitive", true},
          {"resource-type", {"document"}},
          {"load-context", {"top-frame"}}};
}

}  // namespace

std::string web_page_pattern(const WebPageRule& rule) {
  // scheme, user info, host (and its subdomains), port, then the path prefix
  std::string pattern = "^https?://([^/?#]*@)?";
  // For example, host example.org with path /docs and subdomains gives
  // ^https?://([^/?#]*@)?([^/?#@:]*\.)?example\.org(:[0-9]*)?/docs.
  if (rule.subdomains) pattern += "([^/?#@:]*\\.)?";
  pattern += escaped(rule.host) + "(:[0-9]*)?";
  pattern += escaped(rule.path_prefix.empty() ? std::string("/") : rule.path_prefix);
  return pattern;
}

std::string main_frame_rule_list(const std::vector<WebPageRule>& rules) {
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"trigger", main_frame_page_trigger("^https?:")}, {"action", {{"type", "block"}}}});
  for (const auto& rule : rules)
    list.push_back({{"trigger", main_frame_page_trigger(web_page_pattern(rule))},
                    {"action", {{"type", "ignore-previous-rules"}}}});
  return list.dump();
}

}  // namespace kelvo_app::shell::gtk
