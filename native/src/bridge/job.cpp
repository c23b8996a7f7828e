#include "bridge/job.h"

#include <algorithm>

#include "bridge/conversion.h"
#include "bridge/free_name.h"
#include "bridge/report.h"
#include "bridge/state.h"
#include "bridge/tool_run.h"
#include "bridge/tools.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/text.h"

namespace kelvo_app::bridge {
namespace {

constexpr const char* kWorkFolderPrefix = "wird-geladen-";
constexpr std::size_t kTrimFileNames = 120;

bool is_audio_key(const std::string& key) { return key == "mp3" || key == "wav" || key == "m4a"; }

std::vector<std::string> format_arguments(const std::string& key) {
  const std::string no_av1 = "[vcodec!^=av01]";
  const std::string video = "bv*" + no_av1 + "+ba/bv*+ba/b";
  const std::string editing = "bv*[vcodec^=avc1][height<=1080]+ba[ext=m4a]/bv*[vcodec^=avc1][height<=1080]+ba/bv*" +
                              no_av1 + "[height<=1080]+ba/b[height<=1080]/bv*+ba/b";
  if (key == "p1080") return {"-f", video, "-S", "res:1080,vcodec:h264,acodec:m4a", "--merge-output-format", "mp4"};
  if (key == "best") return {"-f", video, "-S", "res,fps,vcodec:h264,acodec:m4a", "--merge-output-format", "mp4"};
  if (key == "p720") return {"-f", video, "-S", "res:720,vcodec:h264,acodec:m4a", "--merge-output-format", "mp4"};
  if (key == "fcp") return {"-f", editing, "-S", "res,fps", "--merge-output-format", "mp4"};
  if (key == "mp3") return {"-f", "ba/b", "-x", "--audio-format", "mp3", "--audio-quality", "0"};
  if (key == "wav") return {"-f", "ba/b", "-x", "--audio-format", "wav"};
  if (key == "m4a") return {"-f", "ba[ext=m4a]/ba/b", "-x", "--audio-format", "m4a"};
  return {"-f", video, "--merge-output-format", "mp4"};
}

void write_error_file(const std::filesystem::path& tools_folder, const std::string& link,
                      const std::string& format_key, const std::vector<std::string>& lines) {
  std::string content = "Link: " + link + "\nFormat: " + format_key + "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) content.push_back('\n');
    content += lines[i];
  }
  content.push_back('\n');
  write_last_error(tools_folder, content);
}

// The path of the last "FILE " line, trimmed; nothing when there is none.
std::optional<std::string> downloaded_file(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with("FILE ")) return util::trim_white_space(std::string_view(*it).substr(5));
  }
  return std::nullopt;
}

// The folder a job's download is made in, inside the output folder so that the finished
// file moves out with a rename. yt-dlp downloads there afresh and never finds an earlier
// file of the same name; what is left in it (parts of a cancelled or failed download) goes
// with it at the end of the job, unless the finished file could not be moved out.
class WorkFolder {
 public:
  explicit WorkFolder(const std::filesystem::path& output)
      : output_(output), path_(platform::make_unique_folder(output, kWorkFolderPrefix).value_or(output)) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (!own()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

  // The file moved into the output folder under a free name; a file that is not the
  // folder's own, or cannot be moved, stays where it is, and so does the folder.
  std::filesystem::path place(const std::filesystem::path& file) {
    if (!own() || file.parent_path() != path_) return file;
    if (auto placed = move_to_free_name(file, output_)) return *placed;
    path_ = output_;
    return file;
  }

 private:
  bool own() const { return path_ != output_; }
  std::filesystem::path output_;
  std::filesystem::path path_;
};

std::string file_line(const std::filesystem::path& file) {
  std::string line = "FILE " + util::decode_utf8_lossy(file.native());
  std::replace(line.begin(), line.end(), '\\', '/');
  return line;
}

}  // namespace

std::vector<std::string> job_arguments(const std::filesystem::path& tools_folder,
                                       const std::filesystem::path& output_folder,
                                       const std::filesystem::path& work_folder, const std::string& link,
                                       const std::string& format_key) {
  const char* name_template = is_audio_key(format_key) ? "%(title).90B (Ton).%(ext)s" : "%(title).90B.%(ext)s";
  // yt-dlp trims the whole path before the extension, so the work folder's part of it is
  // added to the limit: the name comes out as it would in the output folder itself.
  std::size_t trim = kTrimFileNames;
  if (work_folder != output_folder) trim += work_folder.filename().native().size() + 1;  // an ASCII name
  std::vector<std::string> args = {
      "--ffmpeg-location", util::decode_utf8_lossy(tools_folder.native()),
      "--no-playlist", "--newline", "--progress", "--no-colors", "--no-mtime", "--windows-filenames",
      "--trim-filenames", std::to_string(trim), "--encoding", "utf-8",
      "-o", util::decode_utf8_lossy((work_folder / name_template).native()),
      "--progress-template", "download:PROG %(progress._percent_str)s|%(progress._speed_str)s|%(progress._eta_str)s",
      "--print", "before_dl:TITLE %(title)s",
      "--print", "after_move:FILE %(filepath)s",
      "--retries", "5", "--fragment-retries", "5"};
  for (auto& arg : format_arguments(format_key)) args.push_back(std::move(arg));
  args.push_back("--");
  args.push_back(link);
  return args;
}

void run_job_thread(shell::App app, shell::WindowPtr window, std::string link, std::string format_key) {
  run_job(app, window, link, format_key);
}

void run_job(const shell::App& app, const shell::WindowPtr& window, const std::string& link,
             const std::string& format_key) {
  auto state = app.state<State>();
  const auto& pid = state->pid;
  const auto& cancelled = state->cancelled;
  cancelled->set(false);

  const auto tools = tools_folder(app);
  if (auto failure = ensure_tools(app, window)) {
    report_line(window, "ERR " + *failure);
    report_line(window, "END 2");
    return;
  }
  const auto output = output_folder(app);
  report_line(window, "STAT Link wird gelesen …");
  WorkFolder work(output);
  const auto args = job_arguments(tools, output, work.path(), link, format_key);

  ToolRunResult run = run_download_tool(pid, window, tools, args, false);
  if (cancelled->get()) {
    report_line(window, "END 143");
    return;
  }
  if (!run.succeeded) {
    write_error_file(tools, link, format_key, run.lines);
    report_line(window, "STAT Download-Werkzeug wird aktualisiert, zweiter Versuch …");
    self_update_yt_dlp(tools);  // runs "-U" and touches the file
    run = run_download_tool(pid, window, tools, args, true);
    if (cancelled->get()) {
      report_line(window, "END 143");
      return;
    }
    if (!run.succeeded) {
      write_error_file(tools, link, format_key, run.lines);
      bool has_error = false;
      for (const auto& line : run.lines) has_error = has_error || line.starts_with("ERROR:");
      if (!has_error) report_line(window, "ERROR: " + (run.lines.empty() ? std::string() : run.lines.back()));
      report_line(window, "END 1");
      return;
    }
  }

  auto file = downloaded_file(run.lines);
  if (!file) {
    report_line(window, "END 0");
    return;
  }
  std::optional<std::filesystem::path> made = std::filesystem::path(*file);
  if (!present(*made)) {
    report_line(window, "END 0");
    return;
  }
  if (!is_audio_key(format_key)) made = convert_download(*made, tools, window, *state);
  if (!made) {
    report_line(window, "END 143");
    return;
  }
  // yt-dlp named its own file; any other final file (converted, or moved out) is named anew.
  if (auto placed = work.place(*made); placed != std::filesystem::path(*file)) report_line(window, file_line(placed));
  report_line(window, "END 0");
}

}  // namespace kelvo_app::bridge
