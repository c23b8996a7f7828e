#include "bridge/tools.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "bridge/checksum.h"
#include "bridge/extract.h"
#include "bridge/gunzip.h"
#include "bridge/http_download.h"
#include "bridge/report.h"
#include "platform/files.h"
#include "platform/ownership.h"
#include "platform/process.h"
#include "util/text.h"

namespace kelvo_app::bridge {

namespace {

namespace fs = std::filesystem;

constexpr auto kUpdateAge = std::chrono::seconds(172801);  // more than two days in whole seconds
constexpr std::size_t kChecksumListLimit = 1024 * 1024;

fs::path created(fs::path folder) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return folder;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string asset_name(const std::string& url) { return url.substr(url.rfind('/') + 1); }

std::string with_tool(std::string pattern, const std::string& tool) {
  static constexpr std::string_view kSlot = "{tool}";
  for (auto at = pattern.find(kSlot); at != std::string::npos; at = pattern.find(kSlot, at + tool.size()))
    pattern.replace(at, kSlot.size(), tool);
  return pattern;
}

// As GLib does when no home folder can be found.
const fs::path kNoHome = "/";

// Downloads url into destination only once its SHA-256 matches the publisher's list; an
// unverified file never appears under the destination's name.
bool download_verified(const std::string& url, const std::string& list_url, const fs::path& destination,
                       const DownloadOptions& options) {
  auto list = download_text(list_url, options, kChecksumListLimit);
  if (!list) return false;
  auto expected = listed_sha256(*list, asset_name(url));
  if (!expected) return false;
  fs::path unverified = destination;
  unverified += ".unverified";
  if (!download_to_file(url, unverified, options)) {
    remove_quietly(unverified);  // one left by an interrupted earlier attempt
    return false;
  }
  if (sha256_file(unverified) != expected) {
    remove_quietly(unverified);
    return false;
  }
  std::error_code error;
  fs::rename(unverified, destination, error);  // keeps the times of the download
  if (error) remove_quietly(unverified);
  return !error;
}

bool is_old(const fs::path& file) {
  auto written = platform::last_write_time(file);
  if (!written) return false;
  auto now = platform::now();
  return now >= *written && now - *written >= kUpdateAge;
}

// One FFmpeg tool over its own gzip download; false when the archive route is needed.
bool fetch_gzip_tool(const ToolSources& sources, const DownloadOptions& options, const fs::path& folder,
                     const std::string& tool) {
  const fs::path gzip = folder / (tool + ".gz");
  // The publisher lists no checksums: https with certificate checks is all there is.
  if (!download_to_file(sources.host + with_tool(sources.ffmpeg_gzip, tool), gzip, options)) return false;
  bool decoded = gunzip_file(gzip, folder / tool);
  remove_quietly(gzip);
  return decoded && platform::runnable_file(folder / tool);
}

bool fetch_ffmpeg_archive(const ToolSources& sources, const DownloadOptions& options,
                          const fs::path& folder) {
  const fs::path archive = folder / "ffmpeg.tar.xz";
  return download_verified(sources.host + sources.ffmpeg_archive,
                           sources.host + sources.ffmpeg_archive_checksums, archive, options) &&
         extract_from_tar_xz(archive, folder, {kFfmpegName, kFfprobeName});
}

// The path as the page may show it: valid text, no control character that could end a line.
std::string shown(const fs::path& path) {
  std::string text = util::decode_utf8_lossy(path.native());
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  // Built by appending: GCC 12 misreads "\"" + text as an overlapping copy (-Wrestrict).
  std::string quoted(1, '"');
  quoted += text;
  quoted += '"';
  return quoted;
}

// Why nothing may start from path, in German; nothing when only the user or root can change
// it. A missing path is no reason here: whatever needs it fails on its own.
std::optional<std::string> refusal(const fs::path& path) {
  const auto found = platform::reach(path);
  const char* why = nullptr;
  switch (found.reach) {
    case platform::Reach::Private:
    case platform::Reach::Missing:
      return std::nullopt;
    case platform::Reach::OtherOwner:
      why = " gehört einem anderen Benutzer";
      break;
    case platform::Reach::SharedGroup:
      why = " ist für eine Gruppe mit weiteren Benutzern beschreibbar";
      break;
    case platform::Reach::WritableByOthers:
      why = " ist für alle beschreibbar";
      break;
    case platform::Reach::AclWritable:
      why = " ist über eine Zugriffsliste (ACL) für weitere Benutzer beschreibbar";
      break;
    case platform::Reach::AclInherited:
      why = " gibt über eine Standard-Zugriffsliste (ACL) weiteren Benutzern Schreibrecht auf neue Dateien";
      break;
    case platform::Reach::TooManyLinks:
      why = " führt über zu viele Verknüpfungen";
      break;
  }
  return shown(found.where) + why + "; daraus wird nichts gestartet.";
}

// Why nothing may be fetched into or run from the tools folder; nothing when it and every
// tool in it are out of other accounts' reach. All of them count at every start: yt-dlp
// starts the others itself.
std::optional<std::string> unsafe_tools_folder(const fs::path& folder) {
  if (auto why = refusal(folder)) return why;
  for (const char* tool : {kYtDlpName, kFfmpegName, kFfprobeName, kDenoName})
    if (auto why = refusal(folder / tool)) return why;  // a missing one is fetched as ours
  return std::nullopt;
}

}  // namespace

bool present(const fs::path& path) {
  std::error_code error;
  auto status = fs::status(path, error);
  return !error && fs::exists(status);
}

fs::path tools_base_folder() { return platform::user_data_folder().value_or(kNoHome); }

fs::path tools_folder(const shell::App& app) { return created(tools_base_folder() / app.config().package.name); }

fs::path output_base_folder() { return platform::user_videos_folder().value_or(kNoHome); }

fs::path output_folder(const shell::App& app) { return created(output_base_folder() / app.config().package.name); }

void write_last_error(const fs::path& tools_folder, const std::string& text) {
  if (auto folder = platform::Folder::open(tools_folder)) folder->write_replacing(kLastErrorFileName, text);
}

void touch_file(const fs::path& file) { platform::set_last_write_time(file, platform::now()); }

ToolStart start_tool(const platform::SpawnOptions& options, JobFiles& files, const PidCell* pid,
                     const std::function<bool()>& go) {
  const fs::path folder = options.program.parent_path();
  ToolStart start;
  auto why = unsafe_tools_folder(folder);
  if (!why) why = refusal(options.program);
  if (why) {
    write_last_error(folder, *why + "\n");
    start.outcome = ToolStart::Outcome::Refused;
    start.why = std::move(*why);
    return start;
  }
  std::lock_guard hold(files.lock);
  if (files.program_ending || (go && !go())) return start;
  start.child = platform::spawn(options, &start.why);
  if (!start.child) {
    start.outcome = ToolStart::Outcome::Failed;
    return start;
  }
  start.outcome = ToolStart::Outcome::Started;
  start.why.clear();
  if (pid) (*pid)->set(start.child->pid());
  return start;
}

void self_update_yt_dlp(const fs::path& tools_folder, JobFiles& files) {
  platform::SpawnOptions options;
  options.program = tools_folder / kYtDlpName;
  options.args = {"-U"};
  options.in = platform::Stdio::Inherit;
  options.out = platform::Stdio::Null;
  options.err = platform::Stdio::Null;
  if (auto start = start_tool(options, files); start.child) start.child->wait();
  touch_file(options.program);  // also after a failed run: the next try comes two days later
}

std::optional<std::string> ensure_tools(const shell::App& app, const shell::WindowPtr& window) {
  const fs::path folder = tools_folder(app);
  auto registered = app.state<ToolSources>();
  const ToolSources sources = registered ? *registered : ToolSources{};
  DownloadOptions options;
  options.timeout_seconds = sources.timeout_seconds;
  options.https_only = true;  // tools are code we run: https with certificate checks only
  options.ca_file = sources.ca_file;

  std::error_code error;
  if (!fs::is_directory(folder, error)) return shown(folder) + " fehlt und kann nicht angelegt werden.";
  if (auto why = unsafe_tools_folder(folder)) {
    write_last_error(folder, *why + "\n");
    return why;
  }

  const fs::path yt_dlp = folder / kYtDlpName;
  if (!platform::runnable_file(yt_dlp)) {
    report_line(window, "STAT Einmalige Einrichtung: Download-Werkzeug wird geladen …");
    DownloadOptions program = options;
    program.program = true;
    if (!download_verified(sources.host + sources.yt_dlp, sources.host + sources.yt_dlp_checksums, yt_dlp,
                           program))
      return kSetupFailedText;
  } else if (is_old(yt_dlp)) {
    report_line(window, "STAT Download-Werkzeug wird aktualisiert …");
    self_update_yt_dlp(folder, *app.state<State>()->files);
  }

  const std::vector<std::string> ffmpeg_tools = {kFfmpegName, kFfprobeName};
  if (!platform::runnable_file(folder / kFfmpegName) || !platform::runnable_file(folder / kFfprobeName)) {
    report_line(window, "STAT Einmalige Einrichtung: ffmpeg wird geladen …");
    bool all_fine = true;
    for (const auto& tool : ffmpeg_tools) {
      if (platform::runnable_file(folder / tool)) continue;
      if (!fetch_gzip_tool(sources, options, folder, tool)) all_fine = false;
    }
    // The archive replaces both tools, also one whose gzip route worked.
    if (!all_fine && !fetch_ffmpeg_archive(sources, options, folder)) return kFfmpegFailedText;
  }

  const fs::path deno = folder / kDenoName;
  if (!platform::runnable_file(deno)) {
    report_line(window, "STAT Einmalige Einrichtung: YouTube-Modul wird geladen …");
    const fs::path archive = folder / "deno.zip";
    if (!download_verified(sources.host + sources.deno, sources.host + sources.deno_checksums, archive, options) ||
        !extract_from_zip(archive, folder, {kDenoName}))
      report_line(window, "STAT YouTube-Modul nicht geladen, es wird trotzdem versucht …");
  }
  return std::nullopt;
}

void setup_tools_thread(shell::App app, shell::WindowPtr window) {
  // The detailed failure text stays here; the page gets the short one.
  report_line(window, ensure_tools(app, window) ? "ERR Einrichtung fehlgeschlagen." : "STAT bereit");
  report_line(window, "END 0");
}

}  // namespace kelvo_app::bridge
