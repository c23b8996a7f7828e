#pragma once
// The web view saves no file of its own: every file the program writes goes through
// the program's own code.
#include <webkit/webkit.h>

namespace kelvo_app::shell::gtk {

// Refuses, for this view and its network session, every response the view would
// save instead of show, and cancels any download the view begins all the same.
void refuse_web_downloads(WebKitWebView* view);

}  // namespace kelvo_app::shell::gtk
