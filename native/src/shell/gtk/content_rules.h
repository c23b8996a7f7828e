#pragma once
// A window's content rules from WebKit's filter store: compiled only when their text
// changed since they were last saved, else loaded as compiled then. Compiling brings
// JavaScriptCore into the UI process at every start; loading does not.
#include <webkit/webkit.h>

#include <string>
#include <vector>

#include "shell/app.h"

namespace kelvo_app::shell::gtk {

// The filter for the window's main-frame rules; null with *error set on failure.
// Waits for it, as no page may load before.
WebKitUserContentFilter* main_frame_filter(WebKitUserContentFilterStore* store, const std::string& label,
                                           const std::vector<WebPageRule>& rules, std::string* error);

}  // namespace kelvo_app::shell::gtk
