#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app.h"

namespace kelvo_app::app {

// The set-up callback: opens the window "main" on the start page.
std::optional<std::string> open_main_window(const shell::App& app);

// The description of the window "main" (label, page, title, sizes, colour,
// injected scripts, navigation policy).
shell::WindowDescription main_window_description(const shell::App& app);

// A folder as the page names places: each component below home followed by " › "
// (".local › share › "); a folder outside home starts with its root ("/tmp › ").
std::string page_folder_place(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home);

// The add-on script with the configured site origin and home page, the desktop this
// build is for and the place of the tools folder filled in.
std::string windows_addon_source();

}  // namespace kelvo_app::app
