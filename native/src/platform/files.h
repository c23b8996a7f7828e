#pragma once
// Environment, well-known folders and file times.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvo_app::platform {

using FileTime = std::chrono::system_clock::time_point;

// The variable's value; nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_var(const std::string& name);

// The user's home folder ($HOME when it is absolute); nothing otherwise.
std::optional<std::filesystem::path> home_folder();
// $TMPDIR, else /tmp.
std::filesystem::path temp_folder();
// Where per-user application data lives ($XDG_DATA_HOME, else $HOME/.local/share);
// nothing when neither is usable.
std::optional<std::filesystem::path> user_data_folder();
// The user's videos folder (XDG videos dir, else $HOME/Videos); nothing when unknown.
std::optional<std::filesystem::path> user_videos_folder();

// Current wall-clock time, full precision.
FileTime now();
// Last-write time of a file; nothing when it cannot be read.
std::optional<FileTime> last_write_time(const std::filesystem::path& path);
// Sets the last-write time; false on failure.
bool set_last_write_time(const std::filesystem::path& path, FileTime time);
// Adds execute permission for user, group and others; false on failure.
bool make_executable(const std::filesystem::path& path);

// Separator between PATH entries (":" here).
char path_list_separator();

}  // namespace kelvo_app::platform
