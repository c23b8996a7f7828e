#pragma once
#include <optional>
#include <string>

#include "shell/app.h"

namespace kelvo_app::app {

// The set-up callback: opens the window "main" on the start page.
std::optional<std::string> open_main_window(const shell::App& app);

// The description of the window "main" (label, page, title, sizes, colour,
// injected scripts, navigation policy).
shell::WindowDescription main_window_description(const shell::App& app);

// The add-on script with the configured site origin and home page filled in.
std::string windows_addon_source();

}  // namespace kelvo_app::app
