#include "bridge/tools.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "bridge/conversion.h"
#include "bridge/job.h"
#include "bridge/tool_run.h"
#include "platform/files.h"
#include "support/archives.h"
#include "support/local_server.h"
#include "support/recording_window.h"
#include "support/tool_stand_ins.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo_app::bridge::ensure_tools;
using kelvo_app::bridge::setup_tools_thread;
using kelvo_app::bridge::ToolSources;
using kelvo_app::platform::FileTime;
using kelvo_test::LocalServer;
using kelvo_test::noise;
using kelvo_test::read_file;
using kelvo_test::TempDir;
using kelvo_test::write_file;
using kelvo_test::write_script;
using Lines = std::vector<std::string>;

const std::string kYtDlpLine = "STAT Einmalige Einrichtung: Download-Werkzeug wird geladen …";
const std::string kUpdateLine = "STAT Download-Werkzeug wird aktualisiert …";
const std::string kFfmpegLine = "STAT Einmalige Einrichtung: ffmpeg wird geladen …";
const std::string kDenoLine = "STAT Einmalige Einrichtung: YouTube-Modul wird geladen …";
const std::string kDenoMissingLine = "STAT YouTube-Modul nicht geladen, es wird trotzdem versucht …";
const std::string kSetupFailed = "Einrichtung fehlgeschlagen. Bitte Internet prüfen und nochmal versuchen.";
const std::string kFfmpegFailed = "ffmpeg konnte nicht geladen werden. Bitte Internet prüfen.";

// Sets a variable (or unsets it with nullopt) for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

kelvo_app::shell::App app_with(const std::optional<ToolSources>& sources) {
  kelvo_app::shell::AppConfig config;
  config.package.name = "Kelvo Downloader";
  kelvo_app::shell::App::StateMap states;
  states[std::type_index(typeid(kelvo_app::bridge::State))] = std::make_shared<kelvo_app::bridge::State>();
  if (sources) states[std::type_index(typeid(ToolSources))] = std::make_shared<ToolSources>(*sources);
  return kelvo_app::shell::App::create(config, states, [](const std::string&) { return false; });
}

std::set<std::string> folder_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

bool executable(const fs::path& file) {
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
    publish("/yt/SHA2-256SUMS", kelvo_test::sha256_hex("other") + "  yt-dlp.exe\n" +
                                         kelvo_test::sha256_hex(yt_dlp) + "  yt-dlp_linux\n");
    publish("/static/ffmpeg-linux-x64.gz", kelvo_test::gzip(gz_ffmpeg));
    publish("/static/ffprobe-linux-x64.gz", kelvo_test::gzip(gz_ffprobe));
    const fs::path archive = temp.path() / "build.tar.xz";
    EXPECT_TRUE(kelvo_test::make_tar_xz(archive, {{"ffmpeg-master-latest-linux64-gpl/bin/ffmpeg", tar_ffmpeg},
                                                  {"ffmpeg-master-latest-linux64-gpl/bin/ffprobe", tar_ffprobe}}));
    archive_bytes = read_file(archive);
    fs::remove(archive);
    publish("/builds/ffmpeg-master-latest-linux64-gpl.tar.xz", archive_bytes);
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
    server.start();

    sources.host = server.origin();
    sources.yt_dlp = "/yt/yt-dlp_linux";
    sources.yt_dlp_checksums = "/yt/SHA2-256SUMS";
    sources.ffmpeg_gzip = "/static/{tool}-linux-x64.gz";
    sources.ffmpeg_archive = "/builds/ffmpeg-master-latest-linux64-gpl.tar.xz";
    sources.ffmpeg_archive_checksums = "/builds/checksums.sha256";
    sources.deno = "/deno/deno-x86_64-unknown-linux-gnu.zip";
    sources.deno_checksums = "/deno/deno-x86_64-unknown-linux-gnu.zip.sha256sum";
    sources.ca_file = server.ca_file();
  }

  void publish(const std::string& path, std::string body) {
    published[path] = body;
    server.serve(path, std::move(body));
  }
  void republish() {
    for (const auto& [path, body] : published) server.serve(path, body);
  }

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
  static void install(const fs::path& file, const std::string& content) {
    write_file(file, content);
    fs::permissions(file, fs::perms(0755));
  }
  static void set_age(const fs::path& file, std::chrono::nanoseconds age) {
    auto when = kelvo_app::platform::now() - std::chrono::duration_cast<FileTime::duration>(age);
    ASSERT_TRUE(kelvo_app::platform::set_last_write_time(file, when));
  }
  bool requested(const std::string& path) const {
    auto all = server.requests();
    return std::find(all.begin(), all.end(), path) != all.end();
  }

  TempDir temp;
  ScopedEnv data_home{"XDG_DATA_HOME", temp.path().string()};
  fs::path tools = temp.path() / "Kelvo Downloader";
  LocalServer server{LocalServer::Kind::Https};
  ToolSources sources;
  std::string yt_dlp;
  std::string gz_ffmpeg = noise(3000, 11), gz_ffprobe = noise(2500, 12);
  std::string tar_ffmpeg = noise(4000, 21), tar_ffprobe = noise(3500, 22);
  std::string deno = noise(5000, 31);
  std::string archive_bytes;
  std::map<std::string, std::string> published;
};

TEST_F(Provisioning, FreshFolderFetchesAllFourInOrder) {
  std::optional<std::string> result = "unset";
  EXPECT_EQ(provision(&result), (Lines{kYtDlpLine, kFfmpegLine, kDenoLine}));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(folder_names(tools), (std::set<std::string>{"deno", "ffmpeg", "ffprobe", "yt-dlp"}));
  EXPECT_EQ(read_file(tools / "yt-dlp"), yt_dlp);
  EXPECT_EQ(read_file(tools / "ffmpeg"), gz_ffmpeg);
  EXPECT_EQ(read_file(tools / "ffprobe"), gz_ffprobe);
  EXPECT_EQ(read_file(tools / "deno"), deno);
  for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe", "deno"}) EXPECT_TRUE(executable(tools / tool)) << tool;
  EXPECT_FALSE(requested(sources.ffmpeg_archive));

  // Everything in place and young: no line, no request.
  auto before = server.requests().size();
  EXPECT_EQ(provision(&result), Lines{});
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_FALSE(fs::exists(temp.path() / "update-calls"));
}

TEST_F(Provisioning, YtDlpIsUpdatedOnlyWhenMoreThanTwoDaysOld) {
  struct Case {
    std::chrono::nanoseconds age;
    bool updated;
  };
  for (auto [age, updated] : {Case{172800900ms, false}, Case{172801000ms, true}, Case{-24h, false}}) {
    SCOPED_TRACE(age.count());
    fs::remove(temp.path() / "update-calls");
    install_all(age);
    auto written = kelvo_app::platform::last_write_time(tools / "yt-dlp");
    auto before = kelvo_app::platform::now();
    std::optional<std::string> result = "unset";
    EXPECT_EQ(provision(&result), updated ? Lines{kUpdateLine} : Lines{});
    EXPECT_EQ(result, std::nullopt);
    auto after = kelvo_app::platform::last_write_time(tools / "yt-dlp");
    if (updated) {
      EXPECT_EQ(read_file(temp.path() / "update-calls"), "-U\n");
      EXPECT_GE(after, before);
    } else {
      EXPECT_FALSE(fs::exists(temp.path() / "update-calls"));
      EXPECT_EQ(after, written);
    }
  }
}

TEST_F(Provisioning, UpdateThatCannotStartStillRenewsTheTime) {
  install_all(3 * 24h);
  write_file(tools / "yt-dlp", "not a program");  // keeps its execute permission, yet cannot start
  set_age(tools / "yt-dlp", 3 * 24h);
  auto before = kelvo_app::platform::now();
  std::optional<std::string> result = "unset";
  EXPECT_EQ(provision(&result), Lines{kUpdateLine});
  EXPECT_EQ(result, std::nullopt);
  EXPECT_GE(kelvo_app::platform::last_write_time(tools / "yt-dlp"), before);
  EXPECT_EQ(read_file(tools / "yt-dlp"), "not a program");
}

TEST_F(Provisioning, OnlyTheMissingFfmpegToolIsFetched) {
  install_all();
  fs::remove(tools / "ffprobe");
  std::optional<std::string> result = "unset";
  EXPECT_EQ(provision(&result), Lines{kFfmpegLine});
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(read_file(tools / "ffmpeg"), "installed ffmpeg");
  EXPECT_EQ(read_file(tools / "ffprobe"), gz_ffprobe);
  EXPECT_TRUE(requested("/static/ffprobe-linux-x64.gz"));
  EXPECT_FALSE(requested("/static/ffmpeg-linux-x64.gz"));
  EXPECT_EQ(folder_names(tools), (std::set<std::string>{"deno", "ffmpeg", "ffprobe", "yt-dlp"}));
}

TEST_F(Provisioning, NonGzipPageFallsBackToTheArchive) {
  install_all();
  fs::remove(tools / "ffmpeg");
  fs::remove(tools / "ffprobe");
  server.serve("/static/ffprobe-linux-x64.gz", "<html>" + std::string(2000, 'p') + "</html>");

  std::optional<std::string> result = "unset";
  EXPECT_EQ(provision(&result), Lines{kFfmpegLine});
  EXPECT_EQ(result, std::nullopt);
  // The archive writes both tools, also the one whose gzip route worked.
  EXPECT_EQ(read_file(tools / "ffmpeg"), tar_ffmpeg);
  EXPECT_EQ(read_file(tools / "ffprobe"), tar_ffprobe);
  EXPECT_TRUE(executable(tools / "ffprobe"));
  EXPECT_EQ(folder_names(tools), (std::set<std::string>{"deno", "ffmpeg", "ffprobe", "yt-dlp"}));
}

// A failed decoding leaves nothing under the tool's name, and a tool that one route got is
// runnable at once: the next provisioning fetches what is missing and ends whole.
TEST_F(Provisioning, BothFfmpegRoutesFailingLeaveNoHalfTool) {
  write_script(tools / "yt-dlp", yt_dlp);
  server.serve("/static/ffprobe-linux-x64.gz", "<html>" + std::string(2000, 'p') + "</html>");
  server.remove(sources.ffmpeg_archive);
  std::optional<std::string> result;
  EXPECT_EQ(provision(&result), Lines{kFfmpegLine});  // Deno is not looked at
  EXPECT_EQ(result, kFfmpegFailed);
  EXPECT_EQ(read_file(tools / "ffmpeg"), gz_ffmpeg);
  EXPECT_TRUE(executable(tools / "ffmpeg"));
  EXPECT_EQ(folder_names(tools), (std::set<std::string>{"ffmpeg", "yt-dlp"}));

  republish();  // the network is back
  EXPECT_EQ(provision(&result), (Lines{kFfmpegLine, kDenoLine}));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(read_file(tools / "ffprobe"), gz_ffprobe);
  for (const char* tool : {"ffmpeg", "ffprobe", "deno"}) EXPECT_TRUE(executable(tools / tool)) << tool;
  EXPECT_EQ(folder_names(tools), (std::set<std::string>{"deno", "ffmpeg", "ffprobe", "yt-dlp"}));
}

// What an earlier version may have left: an empty tool, or one cut short and never made
// runnable. Each counts as missing and is fetched again.
TEST_F(Provisioning, BrokenToolsLeftBehindAreFetchedAgain) {
  install_all();
  write_file(tools / "ffprobe", "");
  fs::permissions(tools / "ffmpeg", fs::perms(0644));
  write_file(tools / "deno", "");
  std::optional<std::string> result = "unset";
  EXPECT_EQ(provision(&result), (Lines{kFfmpegLine, kDenoLine}));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(read_file(tools / "ffmpeg"), gz_ffmpeg);
  EXPECT_EQ(read_file(tools / "ffprobe"), gz_ffprobe);
  EXPECT_EQ(read_file(tools / "deno"), deno);
  for (const char* tool : {"ffmpeg", "ffprobe", "deno"}) EXPECT_TRUE(executable(tools / tool)) << tool;
}

TEST_F(Provisioning, DenoUnavailableStillSucceeds) {
  install_all();
  fs::remove(tools / "deno");
  server.remove(sources.deno);
  std::optional<std::string> result = "unset";
  EXPECT_EQ(provision(&result), (Lines{kDenoLine, kDenoMissingLine}));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_FALSE(fs::exists(tools / "deno"));
}

TEST_F(Provisioning, NoNetworkForYtDlp) {
  {
    LocalServer gone;
    gone.start();
    sources.host = "https://127.0.0.1:" + std::to_string(gone.port());
  }
  std::optional<std::string> result;
  EXPECT_EQ(provision(&result), Lines{kYtDlpLine});
  EXPECT_EQ(result, kSetupFailed);
  EXPECT_TRUE(fs::is_empty(tools));
}

// Downloaded code runs only when it matches the publisher's list and came over https.
TEST_F(Provisioning, UnverifiedDownloadsAreRefused) {
  LocalServer plain;
  plain.serve("/yt/yt-dlp_linux", yt_dlp);
  plain.serve("/yt/SHA2-256SUMS", kelvo_test::sha256_hex(yt_dlp) + "  yt-dlp_linux\n");
  plain.start();
  enum class Refused { YtDlp, Ffmpeg, Deno };
  struct Case {
    const char* what;
    std::function<void()> change;
    Refused refused;
  };
  const std::string sums = "/yt/SHA2-256SUMS";
  const std::string archive_sums = "/builds/checksums.sha256";
  const std::string deno_sums = "/deno/deno-x86_64-unknown-linux-gnu.zip.sha256sum";
  const Case cases[] = {
      {"yt-dlp checksum mismatch", [&] { server.serve(sums, std::string(64, 'a') + "  yt-dlp_linux\n"); },
       Refused::YtDlp},
      {"yt-dlp list lacks the asset", [&] { server.serve(sums, kelvo_test::sha256_hex(yt_dlp) + "  yt-dlp\n"); },
       Refused::YtDlp},
      {"yt-dlp list missing", [&] { server.remove(sums); }, Refused::YtDlp},
      {"plain http", [&] { sources.host = plain.origin(); }, Refused::YtDlp},
      {"archive checksum mismatch",
       [&] {
         server.serve("/static/ffmpeg-linux-x64.gz", "not gzip" + std::string(2000, '-'));
         server.serve(archive_sums, std::string(64, '0') + " *ffmpeg-master-latest-linux64-gpl.tar.xz\n");
       },
       Refused::Ffmpeg},
      {"deno checksum mismatch",
       [&] { server.serve(deno_sums, std::string(64, 'b') + "  deno-x86_64-unknown-linux-gnu.zip\n"); },
       Refused::Deno},
      {"deno list missing", [&] { server.remove(deno_sums); }, Refused::Deno},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tools);
    auto saved = sources;
    c.change();
    std::optional<std::string> result;
    auto lines = provision(&result);
    sources = saved;
    republish();
    switch (c.refused) {
      case Refused::YtDlp:
        EXPECT_EQ(lines, Lines{kYtDlpLine});
        EXPECT_EQ(result, kSetupFailed);
        EXPECT_TRUE(fs::is_empty(tools));
        break;
      case Refused::Ffmpeg:
        EXPECT_EQ(lines, (Lines{kYtDlpLine, kFfmpegLine}));
        EXPECT_EQ(result, kFfmpegFailed);
        EXPECT_FALSE(fs::exists(tools / "ffmpeg.tar.xz"));
        EXPECT_FALSE(fs::exists(tools / "ffmpeg.tar.xz.unverified"));
        EXPECT_FALSE(fs::exists(tools / "ffmpeg.tar.part"));
        break;
      case Refused::Deno:
        EXPECT_EQ(lines, (Lines{kYtDlpLine, kFfmpegLine, kDenoLine, kDenoMissingLine}));
        EXPECT_EQ(result, std::nullopt);
        EXPECT_EQ(folder_names(tools), (std::set<std::string>{"ffmpeg", "ffprobe", "yt-dlp"}));
        break;
    }
  }
  EXPECT_TRUE(plain.requests().empty());
}

// The page shows why, word for word, and the last-error file holds the same.
std::string refused_text(const fs::path& where, const std::string& why) {
  return "\"" + where.string() + "\" " + why + "; daraus wird nichts gestartet.";
}
const std::string kOpenToAll = "ist für alle beschreibbar";
const std::string kOfAnother = "gehört einem anderen Benutzer";

// Old tools whose update provisioning would run if it trusted their place.
class ToolPlaces : public Provisioning {
 protected:
  struct Case {
    const char* what;
    fs::path data_home;  // the tools folder is made in it
    std::function<void()> change;
    std::optional<std::string> refused;  // the text; nothing: the place is fine and the update runs
  };
  void check(const std::vector<Case>& cases, const std::function<void()>& fresh_folders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove_all(tools);
      fs::remove(temp.path() / "update-calls");
      fresh_folders();
      ScopedEnv here("XDG_DATA_HOME", c.data_home.string());
      tools = c.data_home / "Kelvo Downloader";
      install_all(3 * 24h);
      c.change();
      std::optional<std::string> result = "unset";
      const auto lines = provision(&result);
      EXPECT_TRUE(server.requests().empty());  // also a hand-placed link counts as there
      if (!c.refused) {
        EXPECT_EQ(lines, Lines{kUpdateLine});
        EXPECT_EQ(result, std::nullopt);
        EXPECT_EQ(read_file(temp.path() / "update-calls"), "-U\n");
      } else {
        EXPECT_EQ(lines, Lines{});
        EXPECT_EQ(result, c.refused);
        EXPECT_FALSE(fs::exists(temp.path() / "update-calls"));  // the planted program never ran
        EXPECT_EQ(read_file(tools / "letzter-fehler.txt"), *c.refused + "\n");
      }
      tools = temp.path() / "Kelvo Downloader";
    }
  }
  void fresh(const fs::path& folder, fs::perms mode) {
    fs::remove_all(folder);
    fs::create_directory(folder);
    fs::permissions(folder, mode);
  }
  const fs::path open = temp.path() / "open", sticky = temp.path() / "sticky";
  const fs::perms open_mode = fs::perms(0777), sticky_mode = fs::perms(0777) | fs::perms::sticky_bit;
};

TEST_F(ToolPlaces, WithinOthersReachAreRefused) {
  const auto open_to_all = [](const fs::path& where) { return refused_text(where, kOpenToAll); };
  check({{"folder writable by everyone", temp.path(), [&] { fs::permissions(tools, open_mode); },
          open_to_all(tools)},
         {"yt-dlp writable by everyone", temp.path(), [&] { fs::permissions(tools / "yt-dlp", open_mode); },
          open_to_all(tools / "yt-dlp")},
         {"a folder above writable by everyone", open / "data", [] {}, open_to_all(open)},
         {"a folder above writable by everyone but sticky", sticky / "data", [] {}, std::nullopt},
         {"the tools folder a link into a folder everyone may write", temp.path(),
          [&] {
            fs::rename(tools, open / "moved");
            fs::create_directory_symlink(open / "moved", tools);
          },
          open_to_all(open)},
         {"ffmpeg a link placed by hand to the system's program", temp.path(),
          [&] {
            fs::remove(tools / "ffmpeg");
            fs::create_symlink("/usr/bin/ffmpeg", tools / "ffmpeg");
          },
          std::nullopt},
         {"folder writable by the own private group (umask 002)", temp.path(),
          [&] { fs::permissions(tools, fs::perms(0775)); }, std::nullopt}},
        [&] {
          fresh(open, open_mode);
          fresh(sticky, sticky_mode);
        });

  // A download job ends with that reason, not with advice to check the network.
  fs::permissions(tools, open_mode);
  auto window = std::make_shared<kelvo_test::RecordingWindow>();
  kelvo_app::bridge::run_job(app_with(sources), window, "https://example.invalid/v", "best");
  EXPECT_EQ(window->lines(), (Lines{"ERR " + open_to_all(tools), "END 2"}));
}

TEST_F(ToolPlaces, OfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const uid_t nobody = 65534;
  const fs::path theirs = temp.path() / "theirs", real = temp.path() / "real";
  const auto give = [&](const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), nobody, nobody), 0); };
  const auto of_another = [](const fs::path& where) { return refused_text(where, kOfAnother); };
  check({{"folder", temp.path(), [&] { give(tools); }, of_another(tools)},
         {"yt-dlp", temp.path(), [&] { give(tools / "yt-dlp"); }, of_another(tools / "yt-dlp")},
         {"deno", temp.path(), [&] { give(tools / "deno"); }, of_another(tools / "deno")},
         {"a folder above", theirs / "data", [&] { give(theirs); }, of_another(theirs)},
         // In a sticky folder the owner of a link may point it elsewhere at any time.
         {"a link in a sticky folder", sticky / "data",
          [&] {
            fs::rename(sticky / "data", real);
            fs::create_directory_symlink(real, sticky / "data");
            give(sticky / "data");
          },
          of_another(sticky / "data")}},
        [&] {
          fs::remove_all(real);
          fresh(theirs, fs::perms(0755));
          fresh(sticky, sticky_mode);
        });
}

// Provisioning checked the place; each start checks it again, so a tool swapped for one
// that another account can change never runs, at any of the four places that start one.
TEST_F(Provisioning, EachStartChecksThePlaceAgain) {
  const fs::path open = temp.path() / "open", ran = temp.path() / "ran";
  const auto stand_in = [&](const fs::path& file, const std::string& mark) {
    write_script(file, "echo " + mark + " >> '" + ran.string() + "'\necho vp9\n");
  };
  auto app = app_with(sources);
  auto state = app.state<kelvo_app::bridge::State>();
  auto window = std::make_shared<kelvo_test::RecordingWindow>();
  write_file(temp.path() / "clip.webm", "not really a video");
  struct Case {
    const char* what;
    const char* tool;
    bool whole_folder;
    std::function<void()> start;
  };
  const Case cases[] = {
      {"download run", "yt-dlp", false,
       [&] { kelvo_app::bridge::run_download_tool(state->pid, window, tools, {"x"}, false); }},
      {"download run, the whole tools folder swapped", "yt-dlp", true,
       [&] { kelvo_app::bridge::run_download_tool(state->pid, window, tools, {"x"}, false); }},
      {"self-update", "yt-dlp", false, [&] { kelvo_app::bridge::self_update_yt_dlp(tools); }},
      {"ffprobe", "ffprobe", false,
       [&] { kelvo_app::bridge::probe_stream(tools, temp.path() / "clip.webm", "v:0", "codec_name"); }},
      {"ffmpeg", "ffmpeg", false,
       [&] { kelvo_app::bridge::convert_download(temp.path() / "clip.webm", tools, window, *state); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& made : {tools, open, temp.path() / "before"}) fs::remove_all(made);
    install_all();
    fs::create_directory(open);
    fs::permissions(open, fs::perms(0777));
    for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe"}) {
      stand_in(tools / tool, tool);
      stand_in(open / tool, std::string("planted-") + tool);
    }
    ASSERT_EQ(provision(), Lines{});
    fs::remove(ran);
    c.start();  // the place is fine: the tool runs
    EXPECT_NE(read_file(ran).find(c.tool), std::string::npos) << read_file(ran);
    if (c.whole_folder) {
      fs::rename(tools, temp.path() / "before");
      fs::create_directory_symlink(open, tools);
    } else {
      fs::remove(tools / c.tool);
      fs::create_symlink(open / c.tool, tools / c.tool);
    }
    fs::remove(ran);
    c.start();
    EXPECT_EQ(read_file(ran).find("planted"), std::string::npos) << read_file(ran);
    EXPECT_EQ(read_file(tools / "letzter-fehler.txt"), refused_text(open, kOpenToAll) + "\n");
  }
}

// A first set-up ended mid-way (window closed) leaves "<tool>.unpacking" behind; the
// next one clears it and completes.
TEST_F(Provisioning, LeftoverUnpackingFilesDoNotBlockTheNextSetUp) {
  for (const char* tool : {"ffmpeg", "ffprobe", "deno"}) {
    write_file(tools / (std::string(tool) + ".unpacking"), "half");
    fs::permissions(tools / (std::string(tool) + ".unpacking"), fs::perms(0555));
  }
  std::optional<std::string> result = "unset";
  EXPECT_EQ(provision(&result), (Lines{kYtDlpLine, kFfmpegLine, kDenoLine}));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(folder_names(tools), (std::set<std::string>{"deno", "ffmpeg", "ffprobe", "yt-dlp"}));
  EXPECT_EQ(read_file(tools / "ffprobe"), gz_ffprobe);
  EXPECT_EQ(read_file(tools / "deno"), deno);
}

TEST_F(Provisioning, SetupThreadReportsOnlyItsOwnLines) {
  install_all();
  auto window = std::make_shared<kelvo_test::RecordingWindow>();
  setup_tools_thread(app_with(sources), window);
  EXPECT_EQ(window->lines(), (Lines{"STAT bereit", "END 0"}));

  fs::remove(tools / "yt-dlp");
  server.remove(sources.yt_dlp);
  window = std::make_shared<kelvo_test::RecordingWindow>();
  setup_tools_thread(app_with(sources), window);
  EXPECT_EQ(window->lines(), (Lines{kYtDlpLine, "ERR Einrichtung fehlgeschlagen.", "END 0"}));
}

TEST(Folders, ToolsFolderFromTheDataHomeElseTheHome) {
  TempDir temp;
  auto app = app_with(std::nullopt);
  {
    ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
    EXPECT_EQ(kelvo_app::bridge::tools_folder(app), temp.path() / "data" / "Kelvo Downloader");
    EXPECT_TRUE(fs::is_directory(temp.path() / "data" / "Kelvo Downloader"));
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "\xff\xfe not text");
    ScopedEnv home("HOME", (temp.path() / "home").string());
    EXPECT_EQ(kelvo_app::bridge::tools_folder(app), temp.path() / "home" / ".local" / "share" / "Kelvo Downloader");
  }
}

// Without a usable HOME the home folder comes from the password database, never from a
// temporary folder that other users share. Only the base is asked for: nothing is created
// in the real home.
TEST(Folders, WithoutAUsableHomeThePasswordDatabaseNamesIt) {
  TempDir temp;
  write_file(temp.path() / "tmp" / "Kelvo Downloader" / "yt-dlp", "planted");
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const fs::path home = entry->pw_dir;
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv tmp("TMPDIR", (temp.path() / "tmp").string());
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("relative/home"),
        std::optional<std::string>("/home/\xff\xfe")}) {
    SCOPED_TRACE(value.value_or("unset"));
    ScopedEnv unusable("HOME", value);
    EXPECT_EQ(kelvo_app::platform::home_folder(), home);
    EXPECT_EQ(kelvo_app::bridge::tools_base_folder(), home / ".local" / "share");
  }
}

TEST(Folders, OutputFolderInTheVideosFolder) {
  TempDir temp;
  ScopedEnv home("HOME", temp.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", (temp.path() / "config").string());
  write_file(temp.path() / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  auto folder = kelvo_app::bridge::output_folder(app_with(std::nullopt));
  EXPECT_EQ(folder, temp.path() / "Filme" / "Kelvo Downloader");
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(TouchFile, SetsTheTimeOfAnExistingFileOnly) {
  TempDir temp;
  const fs::path file = temp.path() / "yt-dlp";
  write_file(file, "content");
  ASSERT_TRUE(kelvo_app::platform::set_last_write_time(file, kelvo_app::platform::now() - 72h));
  auto before = kelvo_app::platform::now();
  kelvo_app::bridge::touch_file(file);
  EXPECT_GE(kelvo_app::platform::last_write_time(file), before);
  EXPECT_EQ(read_file(file), "content");
  kelvo_app::bridge::touch_file(temp.path() / "missing");
  EXPECT_FALSE(fs::exists(temp.path() / "missing"));
}

}  // namespace
