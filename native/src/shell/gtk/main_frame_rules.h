#pragma once
// WebKit content rules that keep a window's main frame off web pages it may not
// show. Only a content rule knows whether a load is the main frame's
// ("load-context"); the navigation policy signal does not say.
#include <string>
#include <vector>

#include "shell/app.h"

namespace kelvo_app::shell::gtk {

// The url-filter (a regular expression over the serialised URL) that matches the
// http and https pages the rule names.
std::string web_page_pattern(const WebPageRule& rule);

// Blocks every http and https page of the main frame but those the rules name.
std::string main_frame_rule_list(const std::vector<WebPageRule>& rules);

// The load error WebKit reports for a load that a content rule blocked.
inline constexpr int kBlockedByContentRule = 104;

}  // namespace kelvo_app::shell::gtk
