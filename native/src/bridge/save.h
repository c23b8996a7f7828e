#pragma once
// The bodies of the "save" and "saveData" threads: a file placed in the output folder.
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app.h"

namespace kelvo_app::bridge {

// Fetches url (http or https only) into the output folder under name; sends one SavedReport.
void save_url_thread(shell::App app, shell::WindowPtr window, std::string url, std::string name);
// Writes the Base64-decoded data into the output folder under name; sends one SavedReport.
void save_data_thread(shell::App app, shell::WindowPtr window, std::string name, std::string data);

struct SaveTarget {
  std::filesystem::path path;  // what the report shows, also when refused
  bool allowed = false;        // false: the name leaves the output folder; write nothing
};
// The target for name inside folder. Absolute names, a leading separator and ".."
// components ("/" and "\\" both separate) are refused.
SaveTarget save_target(const std::filesystem::path& folder, const std::string& name);

}  // namespace kelvo_app::bridge
