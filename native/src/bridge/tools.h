#pragma once
// The external tools (yt-dlp, ffmpeg, ffprobe, deno) and the bridge's two folders.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/state.h"
#include "platform/process.h"
#include "shell/app.h"

namespace kelvo_app::bridge {

inline constexpr const char* kYtDlpName = "yt-dlp";
inline constexpr const char* kFfmpegName = "ffmpeg";
inline constexpr const char* kFfprobeName = "ffprobe";
inline constexpr const char* kDenoName = "deno";

// Where the tools come from. The defaults are the built-in release table; tests register
// their own value as app state to point it at a local server.
struct ToolSources {
  std::string host = "https://github.com";
  std::string yt_dlp = "/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux";
  std::string yt_dlp_checksums = "/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS";
  // "{tool}" stands for "ffmpeg" or "ffprobe".
  std::string ffmpeg_gzip = "/eugeneware/ffmpeg-static/releases/download/b6.0/{tool}-linux-x64.gz";
  std::string ffmpeg_archive =
      "/BtbN/FFmpeg-Builds/releases/download/latest/ffmpeg-master-latest-linux64-gpl.tar.xz";
  std::string ffmpeg_archive_checksums =
      "/BtbN/FFmpeg-Builds/releases/download/latest/checksums.sha256";
  std::string deno = "/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip";
  std::string deno_checksums =
      "/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip.sha256sum";
  std::string ca_file;  // extra trust anchors (tests); empty: the client's own set
  long timeout_seconds = 900;
};

inline constexpr const char* kSetupFailedText =
    "Einrichtung fehlgeschlagen. Bitte Internet prüfen und nochmal versuchen.";
inline constexpr const char* kFfmpegFailedText =
    "ffmpeg konnte nicht geladen werden. Bitte Internet prüfen.";

inline constexpr const char* kLastErrorFileName = "letzter-fehler.txt";

// The file system reports the path's metadata; nothing else about the file is examined.
bool present(const std::filesystem::path& path);

// The folder that holds the tools folder (not created). Never a shared temporary folder:
// without a home folder it is the root folder, where only the system creates anything.
std::filesystem::path tools_base_folder();
// The folder that holds the output folder (not created).
std::filesystem::path output_base_folder();
std::filesystem::path tools_folder(const shell::App& app);   // created if missing
std::filesystem::path output_folder(const shell::App& app);  // created if missing
// Replaces the last-error file of the tools folder with text; failures are ignored.
void write_last_error(const std::filesystem::path& tools_folder, const std::string& text);
// Sets the last-write time of the entry at file to now (a link's own: yt-dlp placed as a link
// to a program of the system keeps its two-day rhythm on the link); a missing file is not
// created; failures ignored.
void touch_file(const std::filesystem::path& file);

// How a tool start went.
struct ToolStart {
  enum class Outcome {
    Started,
    Refused,  // the place check said no: why is its German reason, which the last-error file holds too
    Failed,   // the system could not start it: why is its description
    Held,     // the program is ending, or the caller's last check said no
  };
  Outcome outcome = Outcome::Held;
  std::unique_ptr<platform::Child> child;  // when Started
  std::string why;
};

// Every tool the program runs starts here. First the place check: nothing starts unless no
// other account can change the tools folder, the tool or any folder or link on the way to
// them. Then, under files.lock, nothing starts once the program is ending or go (asked there,
// when given) says no; else the tool starts and, with a pid cell, its id goes in before the
// lock is let go: so the program's end either finds the tool's id or keeps it from starting.
ToolStart start_tool(const platform::SpawnOptions& options, JobFiles& files, const PidCell* pid = nullptr,
                     const std::function<bool()>& go = {});

// yt-dlp's own "-U" run from the tools folder, waited for (its outcome does not matter; a
// cancel does not end it), then a fresh last-write time on the entry the tools folder holds.
void self_update_yt_dlp(const std::filesystem::path& tools_folder, JobFiles& files);

// Nothing on success; else the German failure text. Status lines go to window. A tool
// counts as there when it is a runnable file with content. Nothing is fetched into or run
// from a tools folder, or a tool, that another account could change (see start_tool): that
// fails with the German reason, which the last-error file holds too.
std::optional<std::string> ensure_tools(const shell::App& app, const shell::WindowPtr& window);

// Body of the set-up thread: provisioning, then "STAT bereit" or the failure line, then "END 0".
void setup_tools_thread(shell::App app, shell::WindowPtr window);

}  // namespace kelvo_app::bridge
