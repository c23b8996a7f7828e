#include "bridge/job.h"

#include <algorithm>

#include "bridge/conversion.h"
#include "bridge/free_name.h"
#include "bridge/report.h"
#include "bridge/state.h"
#include "bridge/tool_run.h"
#include "bridge/tools.h"
#include "bridge/work_folder.h"
#include "platform/files.h"
#include "util/text.h"

namespace kelvo_app::bridge {
namespace {

constexpr std::size_t kTrimFileNames = 120;
// A file yt-dlp reports outside the job's folder: not the link's fault.
constexpr const char* kFileElsewhereText =
    "Das Download-Werkzeug hat die Datei außerhalb des Download-Ordners abgelegt; sie wurde nicht übernommen.";
constexpr const char* kNoRoomForNames =
    "Der Pfad zum Videos-Ordner ist zu lang: Für den Dateinamen bleibt kein Platz. "
    "Bitte einen Videos-Ordner mit kürzerem Pfad wählen.";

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

// The page reads "/" between folders; a backslash is one only where the system says so (on
// Linux it is part of a name, as in a folder "V\").
std::string page_path(const std::filesystem::path& file) {
  std::string text = util::decode_utf8_lossy(file.native());
  if (std::filesystem::path::preferred_separator == '\\') std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string file_line(const std::filesystem::path& file) { return "FILE " + page_path(file); }

// The work folder's file that a FILE line names; nothing for a file elsewhere. yt-dlp runs
// in the work folder and prints the path it resolved there, links followed, or a relative one.
std::optional<std::filesystem::path> in_work_folder(const WorkFolder& work, const std::string& named) {
  std::filesystem::path file(named);
  if (file.is_relative()) file = work.path() / file;
  file = file.lexically_normal();
  if (work.holds(file)) return file;
  if (!file.has_filename() || file.filename() == "..") return std::nullopt;
  std::error_code error;
  if (std::filesystem::equivalent(file.parent_path(), work.path(), error) && !error)
    return (work.path() / file.filename()).lexically_normal();
  return std::nullopt;
}

// The files yt-dlp named as finished count as complete whatever their names look like.
void note_finished_files(WorkFolder& work, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (!line.starts_with("FILE ")) continue;
    if (auto file = in_work_folder(work, util::trim_white_space(std::string_view(line).substr(5))))
      work.complete(*file);
  }
}

// The job's work folder, known to the program's end while the job runs; nothing once the
// program is ending.
std::shared_ptr<WorkFolder> enter_work_folder(JobFiles& files, const std::filesystem::path& output) {
  std::lock_guard lock(files.lock);
  if (files.program_ending) return nullptr;
  files.work = std::make_shared<WorkFolder>(output);
  return files.work;
}

void leave_work_folder(JobFiles& files, const std::shared_ptr<WorkFolder>& work) {
  std::lock_guard lock(files.lock);
  if (files.work == work) files.work.reset();
}

}  // namespace

std::vector<std::string> job_arguments(const std::filesystem::path& tools_folder, const std::string& link,
                                       const std::string& format_key) {
  const bool audio = is_audio_key(format_key);
  // yt-dlp runs in the work folder: a template with a folder in it would be read as a
  // template ("%(…)", "%%", "$NAME") and rewritten (":", "?", a trailing dot), and the
  // trimming would count the folder's characters too.
  // yt-dlp cuts ".90B" first and only then turns ":", "/", "?" … into three-byte full-width
  // forms, so such a title grew past the longest name. The cut is made on a copy of the title
  // already made fit for a name: at most 90 bytes of the name, whatever the title holds.
  const char* name_template = audio ? "%(file_title).90B (Ton).%(ext)s" : "%(file_title).90B.%(ext)s";
  std::string tools = util::decode_utf8_lossy(tools_folder.native());
  // yt-dlp expands "$NAME" in this option; the variable's value is taken as it stands.
  if (tools.find('$') != std::string::npos) tools = std::string("${") + kToolsFolderVariable + "}";
  std::vector<std::string> args = {
      "--ffmpeg-location", tools,
      "--no-playlist", "--newline", "--progress", "--no-colors", "--no-mtime", "--windows-filenames",
      "--trim-filenames", std::to_string(kTrimFileNames), "--encoding", "utf-8",
      "--parse-metadata", "%(title)S:%(file_title)s", "-o", name_template,
      "--progress-template", "download:PROG %(progress._percent_str)s|%(progress._speed_str)s|%(progress._eta_str)s",
      // As a JSON literal the title stays one line whatever a site puts in it.
      "--print", "before_dl:TITLE %(title)j",
      // Printed as the merge or the extraction starts, which yt-dlp does quietly.
      "--print", audio ? "post_process:[ExtractAudio]" : "post_process:[Merger]",
      "--print", "after_move:FILE %(filepath)s",
      "--retries", "5", "--fragment-retries", "5"};
  for (auto& arg : format_arguments(format_key)) args.push_back(std::move(arg));
  args.push_back("--");
  args.push_back(link);
  return args;
}

bool leaves_room_for_names(const std::filesystem::path& output_folder) {
  // output/wird-geladen-XXXXXX/name and the closing NUL
  const std::size_t work = output_folder.native().size() + 1 + std::string_view(kWorkFolderPrefix).size() + 6;
  return work + 1 + platform::kLongestName + 1 <= platform::kLongestPath;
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
  if (!leaves_room_for_names(output)) {
    report_line(window, "ERR " + std::string(kNoRoomForNames));
    report_line(window, "END 2");
    return;
  }
  report_line(window, "STAT Link wird gelesen …");
  settle_left_folders(output);
  auto work = enter_work_folder(*state->files, output);
  if (!work) {
    report_line(window, "END 143");
    return;
  }
  std::optional<std::string> file;  // as yt-dlp named it
  // Whatever ends the job, the folder settles first: finished files leave it, the page is
  // told where the job's own file went when that is not where yt-dlp put it, and every file
  // that left gets its row, the job's own one last (the newest row stands first).
  auto end = [&](const char* code, const std::optional<std::filesystem::path>& result = std::nullopt) {
    Moves moves = work->settle();
    leave_work_folder(*state->files, work);
    std::optional<std::filesystem::path> own;
    if (result) {
      auto moved = moves.find(result->lexically_normal());
      auto placed = moved == moves.end() ? *result : moved->second;
      if (!file || placed != std::filesystem::path(*file)) report_line(window, file_line(placed));
      if (moved != moves.end()) own = placed;
    }
    for (const auto& [from, to] : moves)
      if (to != own) report_line(window, "PLACED " + page_path(to));
    if (own) report_line(window, "PLACED " + page_path(*own));
    report_line(window, std::string("END ") + code);
  };
  // As at set-up: the page names the place, and nothing ran.
  auto refused = [&](const std::string& why) {
    report_line(window, "ERR " + why);
    end("2");
  };
  const auto args = job_arguments(tools, link, format_key);

  ToolRunResult run = run_download_tool(pid, window, tools, args, false, *state->files, work->path());
  if (run.refused) return refused(*run.refused);
  note_finished_files(*work, run.lines);
  if (cancelled->get()) return end("143");
  if (!run.succeeded) {
    write_error_file(tools, link, format_key, run.lines);
    report_line(window, "STAT Download-Werkzeug wird aktualisiert, zweiter Versuch …");
    self_update_yt_dlp(tools, *state->files);  // runs "-U" and touches the file
    run = run_download_tool(pid, window, tools, args, true, *state->files, work->path());
    if (run.refused) return refused(*run.refused);
    note_finished_files(*work, run.lines);
    if (cancelled->get()) return end("143");
    if (!run.succeeded) {
      write_error_file(tools, link, format_key, run.lines);
      bool has_error = false;
      for (const auto& line : run.lines) has_error = has_error || line.starts_with("ERROR:");
      if (!has_error) report_line(window, "ERROR: " + (run.lines.empty() ? std::string() : run.lines.back()));
      return end("1");
    }
  }

  file = downloaded_file(run.lines);
  if (!file) return end("0");
  // A file elsewhere is not this download's (yt-dlp wrote outside its folder, or named an
  // earlier file): it is neither moved nor converted, and the page does not show it as done.
  const auto named = in_work_folder(*work, *file);
  if (!named) {
    report_line(window, std::string("ERR ") + kFileElsewhereText);
    return end("0");
  }
  const std::filesystem::path source = *named;
  if (!present(source)) return end("0");
  if (is_audio_key(format_key)) return end("0", source);
  auto made = convert_download(source, tools, window, *state);
  if (!made) return end("143");
  end("0", made);
}

}  // namespace kelvo_app::bridge
