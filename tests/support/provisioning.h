#pragma once
// A tools folder of its own and a local release host with every tool, for the tests of
// provisioning and of where tools may start from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "bridge/state.h"
#include "bridge/tools.h"
#include "platform/files.h"
#include "support/archives.h"
#include "support/local_server.h"
#include "support/recording_window.h"
#include "support/scoped_env.h"
#include "support/tool_stand_ins.h"

namespace kelvo_test::provisioning {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo_app::bridge::ensure_tools;
using kelvo_app::bridge::setup_tools_thread;
using kelvo_app::bridge::ToolSources;
using kelvo_app::platform::FileTime;
using kelvo_test::LocalServer;
using kelvo_test::noise;
using kelvo_test::read_file;
using kelvo_test::ScopedEnv;
using kelvo_test::TempDir;
using kelvo_test::write_file;
using kelvo_test::write_script;
using Lines = std::vector<std::string>;

// These are the status and error texts a test compares with the lines that provision returns.
const std::string kYtDlpLine = "STAT Einmalige Einrichtung: Download-Werkzeug wird geladen …";
const std::string kUpdateLine = "STAT Download-Werkzeug wird aktualisiert …";
const std::string kFfmpegLine = "STAT Einmalige Einrichtung: ffmpeg wird geladen …";
const std::string kDenoLine = "STAT Einmalige Einrichtung: YouTube-Modul wird geladen …";
const std::string kDenoMissingLine = "STAT YouTube-Modul nicht geladen, es wird trotzdem versucht …";
const std::string kSetupFailed = "Einrichtung fehlgeschlagen. Bitte Internet prüfen und nochmal versuchen.";
const std::string kFfmpegFailed = "ffmpeg konnte nicht geladen werden. Bitte Internet prüfen.";

// ToolSources enters the state map only when given; the State is new on each call.
inline kelvo_app::shell::App app_with(const std::optional<ToolSources>& sources) {
  kelvo_app::shell::AppConfig config;
  config.package.name = "Kelvo Downloader";
  kelvo_app::shell::App::StateMap states;
  states[std::type_index(typeid(kelvo_app::bridge::State))] = std::make_shared<kelvo_app::bridge::State>();
  if (sources) states[std::type_index(typeid(ToolSources))] = std::make_shared<ToolSources>(*sources);
  return kelvo_app::shell::App::create(config, states, [](const std::string&) { return false; });
}

// Throws std::filesystem_error when the folder is missing, because no error_code is passed.
inline std::set<std::string> folder_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

// Needs both the owner and the others execute bits: 0755 passes, 0700 fails.
inline bool executable(const fs::path& file) {
  struct stat info{};
  return stat(file.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) && (info.st_mode & S_IXOTH);
}

class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stand-in yt-dlp that notes its arguments; padded past the 1,000-byte floor.
    yt_dlp = "#!/bin/sh\necho \"$@\" >> '" + (temp.path() / "update-calls").string() + "'\n#" +
             std::string(1200, 'x') + "\n";
    publish("/yt/yt-dlp_linux", yt_dlp);
    // The matching entry is not first, so the line has to be found by file name.
    publish("/yt/SHA2-256SUMS", kelvo_test::sha256_hex("other") + "  yt-dlp.exe\n" +
                                         kelvo_test::sha256_hex(yt_dlp) + "  yt-dlp_linux\n");
    publish("/static/ffmpeg-linux-x64.gz", kelvo_test::gzip(gz_ffmpeg));
    publish("/static/ffprobe-linux-x64.gz", kelvo_test::gzip(gz_ffprobe));
    const fs::path archive = temp.path() / "build.tar.xz";
    // These bytes differ from the gzipped ones (other seeds), so a test can tell which source a
    // tool came from.
    EXPECT_TRUE(kelvo_test::make_tar_xz(archive, {{"ffmpeg-master-latest-linux64-gpl/bin/ffmpeg", tar_ffmpeg},
                                                  {"ffmpeg-master-latest-linux64-gpl/bin/ffprobe", tar_ffprobe}}));
    archive_bytes = read_file(archive);
    fs::remove(archive);
    publish("/builds/ffmpeg-master-latest-linux64-gpl.tar.xz", archive_bytes);
    // The " *name" form, unlike the two-space form of the other lists.
    publish("/builds/checksums.sha256",
                 kelvo_test::sha256_hex(archive_bytes) + " *ffmpeg-master-latest-linux64-gpl.tar.xz\n");
    const fs::path zip = temp.path() / "deno.zip";
    EXPECT_TRUE(kelvo_test::make_zip(zip, {{"deno", deno}}));
    const std::string zip_bytes = read_file(zip);
    publish("/deno/deno-x86_64-unknown-linux-gnu.zip", zip_bytes);
    // The form Deno publishes beside each asset.
    publish("/deno/deno-x86_64-unknown-linux-gnu.zip.sha256sum",
            kelvo_test::sha256_hex(zip_bytes) + "  deno-x86_64-unknown-linux-gnu.zip\n");
    fs::remove(zip);
    // Every path is served before the start; origin and ca_file are read only after it.
    server.start();

    sources.host = server.origin();
    sources.yt_dlp = "/yt/yt-dlp_linux";
    sources.yt_dlp_checksums = "/yt/SHA2-256SUMS";
    // With {tool} as ffmpeg or ffprobe, this gives both gzip paths published above.
    sources.ffmpeg_gzip = "/static/{tool}-linux-x64.gz";
    sources.ffmpeg_archive = "/builds/ffmpeg-master-latest-linux64-gpl.tar.xz";
    sources.ffmpeg_archive_checksums = "/builds/checksums.sha256";
    sources.deno = "/deno/deno-x86_64-unknown-linux-gnu.zip";
    sources.deno_checksums = "/deno/deno-x86_64-unknown-linux-gnu.zip.sha256sum";
    // The local server's CA, so downloads from it can be verified.
    sources.ca_file = server.ca_file();
  }

  // A copy kept in published lets republish restore every body, undoing any serve a test made
  // directly.
  void publish(const std::string& path, std::string body) {
    published[path] = body;
    server.serve(path, std::move(body));
  }
  void republish() {
    for (const auto& [path, body] : published) server.serve(path, body);
  }

  // Each call makes a new window, so the lines come from this run alone; result receives what
  // ensure_tools returned.
  Lines provision(std::optional<std::string>* result = nullptr) {
    auto window = std::make_shared<kelvo_test::RecordingWindow>();
    auto outcome = ensure_tools(app_with(sources), window);
    if (result) *result = outcome;
    return window->lines();
  }

  // All four tools present; yt-dlp the stand-in script, written age ago.
  void install_all(std::chrono::nanoseconds age = 1h) {
    write_script(tools / "yt-dlp", yt_dlp);
    set_age(tools / "yt-dlp", age);
    install(tools / "ffmpeg", "installed ffmpeg");
    install(tools / "ffprobe", "installed ffprobe");
    install(tools / "deno", "installed deno");
  }
  // 0755 sets the bits that executable() checks.
  static void install(const fs::path& file, const std::string& content) {
    write_file(file, content);
    fs::permissions(file, fs::perms(0755));
  }
  static void set_age(const fs::path& file, std::chrono::nanoseconds age) {
    // The age is cast to the file clock's duration, which may truncate it.
    auto when = kelvo_app::platform::now() - std::chrono::duration_cast<FileTime::duration>(age);
    // ASSERT_TRUE returns from set_age only; the caller goes on.
    ASSERT_TRUE(kelvo_app::platform::set_last_write_time(file, when));
  }
  // Only an exact match among every recorded request path counts.
  bool requested(const std::string& path) const {
    auto all = server.requests();
    return std::find(all.begin(), all.end(), path) != all.end();
  }

  // Members start in declaration order, so temp must come before data_home and tools, which read
  // temp.path().
  TempDir temp;
  ScopedEnv data_home{"XDG_DATA_HOME", temp.path().string()};
  // The product-named folder directly below the data home set above.
  fs::path tools = temp.path() / "Kelvo Downloader";
  LocalServer server{LocalServer::Kind::Https};
  ToolSources sources;
  std::string yt_dlp;
  // Each blob has its own seed and size, so no two tools share bytes.
  std::string gz_ffmpeg = noise(3000, 11), gz_ffprobe = noise(2500, 12);
  std::string tar_ffmpeg = noise(4000, 21), tar_ffprobe = noise(3500, 22);
  std::string deno = noise(5000, 31);
  std::string archive_bytes;
  std::map<std::string, std::string> published;
};

}  // namespace kelvo_test::provisioning
