#pragma once
// The bridge's only way to the page: script evaluated in the calling window.
#include <string>
#include <string_view>

#include "shell/app.h"

namespace kelvo_app::bridge {

// The page's line function, as report_line calls it.
inline constexpr const char* kTaskFunction = "window.kelvoTask&&window.kelvoTask";

// Hands a script to the window; never fails towards the caller. Any thread.
void eval_in_page(const shell::WindowPtr& window, std::string script);

// Sends one TaskLine: window.kelvoTask&&window.kelvoTask("<line>\n"). Lines waiting
// together may reach the page in one call, in order (the page splits on "\n").
void report_line(const shell::WindowPtr& window, std::string_view line);

// Sends a SavedReport: window.kelvoSaved&&window.kelvoSaved({"ok":..,"path":".."}).
void report_saved(const shell::WindowPtr& window, bool ok, std::string_view path);

}  // namespace kelvo_app::bridge
