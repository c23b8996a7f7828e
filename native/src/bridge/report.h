#pragma once
// The bridge's only way to the page: script evaluated in the calling window.
#include <string>
#include <string_view>

#include "shell/app.h"

namespace kelvo_app::bridge {

// JSON string literal: quote, backslash and control characters escaped
// (lower-case \u00xx); "/", U+007F, non-ASCII and U+2028/2029 left as they are.
std::string json_string(std::string_view text);

// Hands a script to the window; never fails towards the caller. Any thread.
void eval_in_page(const shell::WindowPtr& window, std::string script);

// Sends one TaskLine: window.kelvoTask&&window.kelvoTask("<line>\n").
void report_line(const shell::WindowPtr& window, std::string_view line);

// Sends a SavedReport: window.kelvoSaved&&window.kelvoSaved({"ok":..,"path":".."}).
void report_saved(const shell::WindowPtr& window, bool ok, std::string_view path);

}  // namespace kelvo_app::bridge
