#pragma once
// The download job behind a "run"/"get" message.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/app.h"

namespace kelvo_app::bridge {

// Body of the job thread the dispatch starts: owns its values and runs the job to its end.
void run_job_thread(shell::App app, shell::WindowPtr window, std::string link, std::string format_key);

// Downloads link in the given format and reports every step; ends with one "END" line.
void run_job(const shell::App& app, const shell::WindowPtr& window, const std::string& link,
             const std::string& format_key);

// yt-dlp's argument list for one job; yt-dlp runs in the job's work folder.
std::vector<std::string> job_arguments(const std::filesystem::path& tools_folder, const std::string& link,
                                       const std::string& format_key);

// Whether a job's work folder inside output_folder leaves room for any name a download
// can get within the longest path the system takes.
bool leaves_room_for_names(const std::filesystem::path& output_folder);

}  // namespace kelvo_app::bridge
