/*
 * Exercises tool provisioning through the Provisioning fixture. provision() runs one pass and
 * returns its status lines; when given a slot, it writes nullopt there on success or else the
 * failure text. Tests prepare the tools folder with install_all, set_age or hand-made files, and
 * steer the test server with serve, remove and republish. They then compare lines, result, folder
 * contents and write times. Fetching goes yt-dlp, then ffmpeg with ffprobe, then Deno, and a
 * yt-dlp older than two days gets a -U call. The Folders and TouchFile tests check where the tools
 * and output folders land and how a file's time is renewed.
 */
#include "bridge/tools.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>

#include "support/provisioning.h"

namespace {

using namespace kelvo_test::provisioning;

TEST_F(Provisioning, FreshFolderFetchesAllFourInOrder) {
  // Starting from a non-empty value shows that provision really wrote nullopt rather than leaving
  // the slot alone.
  std::optional<std::string> result = "unset";
  // Three lines for four tools: the ffmpeg line also covers ffprobe, which is fetched with it.
  EXPECT_EQ(provision(&result), (Lines{kYtDlpLine, kFfmpegLine, kDenoLine}));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(folder_names(tools), (std::set<std::string>{"deno", "ffmpeg", "ffprobe", "yt-dlp"}));
  EXPECT_EQ(read_file(tools / "yt-dlp"), yt_dlp);
  EXPECT_EQ(read_file(tools / "ffmpeg"), gz_ffmpeg);
  EXPECT_EQ(read_file(tools / "ffprobe"), gz_ffprobe);
  EXPECT_EQ(read_file(tools / "deno"), deno);
  for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe", "deno"}) EXPECT_TRUE(executable(tools / tool)) << tool;
  // Both gzip files worked, so the archive route was never asked for.
  EXPECT_FALSE(requested(sources.ffmpeg_archive));

  // Everything in place and young: no line, no request.
  auto before = server.requests().size();
  EXPECT_EQ(provision(&result), Lines{});
  EXPECT_EQ(result, std::nullopt);
  // An unchanged request count proves that a pass over a whole, young folder touches no network.
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_FALSE(fs::exists(temp.path() / "update-calls"));
}

TEST_F(Provisioning, YtDlpIsUpdatedOnlyWhenMoreThanTwoDaysOld) {
  struct Case {
    std::chrono::nanoseconds age;
    bool updated;
  };
  // Two days are 172800000 ms. Being 0.9 s past them leaves yt-dlp alone, a full second past
  // updates it, and a negative age of -24h never counts as old.
  for (auto [age, updated] : {Case{172800900ms, false}, Case{172801000ms, true}, Case{-24h, false}}) {
    SCOPED_TRACE(age.count());
    fs::remove(temp.path() / "update-calls");
    install_all(age);
    // Taken before the pass, so an untouched file's time can be compared exactly afterwards.
    auto written = kelvo_app::platform::last_write_time(tools / "yt-dlp");
    auto before = kelvo_app::platform::now();
    std::optional<std::string> result = "unset";
    EXPECT_EQ(provision(&result), updated ? Lines{kUpdateLine} : Lines{});
    EXPECT_EQ(result, std::nullopt);
    auto after = kelvo_app::platform::last_write_time(tools / "yt-dlp");
    if (updated) {
      EXPECT_EQ(read_file(temp.path() / "update-calls"), "-U\n");
      // A write time at or after the start of the pass is what holds off the next update.
      EXPECT_GE(after, before);
    } else {
      EXPECT_FALSE(fs::exists(temp.path() / "update-calls"));
      EXPECT_EQ(after, written);
    }
  }
}

// yt-dlp placed by hand as a link to the system's program: the link's own time counts and is
// renewed, and the program it leads to is never touched.
TEST_F(Provisioning, ALinkedYtDlpKeepsItsRhythmOnTheLink) {
  install_all();
  const fs::path system_program = temp.path() / "system" / "yt-dlp";
  fs::create_directory(system_program.parent_path());
  // The real program moves out and gets a 30-day age, while the link made next is new.
  fs::rename(tools / "yt-dlp", system_program);
  set_age(system_program, 30 * 24h);
  const auto program_time = kelvo_app::platform::last_write_time(system_program);
  fs::create_symlink(system_program, tools / "yt-dlp");

  EXPECT_EQ(provision(), Lines{});  // a young link to an old program
  // Only the link is aged now, so the update that follows comes from the link's own time.
  set_age(tools / "yt-dlp", 3 * 24h);
  const auto before = kelvo_app::platform::now();
  EXPECT_EQ(provision(), Lines{kUpdateLine});
  EXPECT_EQ(read_file(temp.path() / "update-calls"), "-U\n");
  EXPECT_GE(kelvo_app::platform::last_write_time(tools / "yt-dlp"), before);
  EXPECT_EQ(provision(), Lines{});  // the next two days
  // There is still a single -U in update-calls: the renewed link time held off a second update.
  EXPECT_EQ(read_file(temp.path() / "update-calls"), "-U\n");
  EXPECT_TRUE(fs::is_symlink(tools / "yt-dlp"));
  // The linked program keeps its time, so renewal did not follow the link.
  EXPECT_EQ(kelvo_app::platform::last_write_time(system_program), program_time);
}

TEST_F(Provisioning, UpdateThatCannotStartStillRenewsTheTime) {
  install_all(3 * 24h);
  write_file(tools / "yt-dlp", "not a program");  // keeps its execute permission, yet cannot start
  set_age(tools / "yt-dlp", 3 * 24h);
  auto before = kelvo_app::platform::now();
  std::optional<std::string> result = "unset";
  EXPECT_EQ(provision(&result), Lines{kUpdateLine});
  // The pass still succeeds although the update could not start. The time is renewed, so the next
  // pass within two days will not try again; the content stays as written.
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
  // install_all's ffmpeg stays in place; only ffprobe was fetched, over its own gzip path.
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
  // An HTML page of over 2000 bytes in place of gzip makes the ffprobe gzip route fail.
  server.serve("/static/ffprobe-linux-x64.gz", "<html>" + std::string(2000, 'p') + "</html>");

  std::optional<std::string> result = "unset";
  EXPECT_EQ(provision(&result), Lines{kFfmpegLine});
  EXPECT_EQ(result, std::nullopt);
  // The archive writes both tools, also the one whose gzip route worked.
  EXPECT_EQ(read_file(tools / "ffmpeg"), tar_ffmpeg);
  EXPECT_EQ(read_file(tools / "ffprobe"), tar_ffprobe);
  // The ffprobe from the archive is made runnable as well.
  EXPECT_TRUE(executable(tools / "ffprobe"));
  EXPECT_EQ(folder_names(tools), (std::set<std::string>{"deno", "ffmpeg", "ffprobe", "yt-dlp"}));
}

// A failed decoding leaves nothing under the tool's name, and a tool that one route got is
// runnable at once: the next provisioning fetches what is missing and ends whole.
TEST_F(Provisioning, BothFfmpegRoutesFailingLeaveNoHalfTool) {
  // Only yt-dlp is present, so the pass begins with ffmpeg.
  write_script(tools / "yt-dlp", yt_dlp);
  server.serve("/static/ffprobe-linux-x64.gz", "<html>" + std::string(2000, 'p') + "</html>");
  // The gzip page is bad for ffprobe and the archive is gone, so both routes fail for ffprobe,
  // while ffmpeg's own gzip still works.
  server.remove(sources.ffmpeg_archive);
  std::optional<std::string> result;
  EXPECT_EQ(provision(&result), Lines{kFfmpegLine});  // Deno is not looked at
  EXPECT_EQ(result, kFfmpegFailed);
  EXPECT_EQ(read_file(tools / "ffmpeg"), gz_ffmpeg);
  EXPECT_TRUE(executable(tools / "ffmpeg"));
  // No partial file is left, only the ffmpeg its route completed, next to yt-dlp.
  EXPECT_EQ(folder_names(tools), (std::set<std::string>{"ffmpeg", "yt-dlp"}));

  republish();  // the network is back
  // The second pass needs no yt-dlp line; it fetches the missing ffprobe and then Deno.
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
  // Three broken tools: an empty ffprobe, an ffmpeg without execute permission, and an empty Deno.
  write_file(tools / "ffprobe", "");
  fs::permissions(tools / "ffmpeg", fs::perms(0644));
  write_file(tools / "deno", "");
  std::optional<std::string> result = "unset";
  // ffmpeg and ffprobe share one line, though both are fetched again.
  EXPECT_EQ(provision(&result), (Lines{kFfmpegLine, kDenoLine}));
  EXPECT_EQ(result, std::nullopt);
  // Even the non-runnable ffmpeg, whose content was intact, is replaced by the fetched one.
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
  // A missing Deno adds its own line, yet the pass counts as a success and no Deno file is left.
  EXPECT_EQ(provision(&result), (Lines{kDenoLine, kDenoMissingLine}));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_FALSE(fs::exists(tools / "deno"));
}

TEST_F(Provisioning, NoNetworkForYtDlp) {
  {
    LocalServer gone;
    gone.start();
    // The server only lends a port and is destroyed at the end of this block, so the host points
    // at a port nothing serves.
    sources.host = "https://127.0.0.1:" + std::to_string(gone.port());
  }
  std::optional<std::string> result;
  EXPECT_EQ(provision(&result), Lines{kYtDlpLine});
  EXPECT_EQ(result, kSetupFailed);
  // When yt-dlp cannot be fetched, nothing at all is left in the folder.
  EXPECT_TRUE(fs::is_empty(tools));
}

// Downloaded code runs only when it matches the publisher's list and came over https.
TEST_F(Provisioning, UnverifiedDownloadsAreRefused) {
  LocalServer plain;
  plain.serve("/yt/yt-dlp_linux", yt_dlp);
  // The plain server has the right yt-dlp and a matching list, so only the missing https can be
  // the reason for refusing it.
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
         // Spoiling the gzip route first makes the archive and its checksum list decide.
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
    // Each case changes sources or the server. Both are restored before the checks, so the next
    // case starts from the published state.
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
        // A refused yt-dlp leaves the folder empty, with ffmpeg and Deno never attempted.
        EXPECT_TRUE(fs::is_empty(tools));
        break;
      case Refused::Ffmpeg:
        EXPECT_EQ(lines, (Lines{kYtDlpLine, kFfmpegLine}));
        EXPECT_EQ(result, kFfmpegFailed);
        // None of the archive's working files stays behind after its checksum fails.
        EXPECT_FALSE(fs::exists(tools / "ffmpeg.tar.xz"));
        EXPECT_FALSE(fs::exists(tools / "ffmpeg.tar.xz.unverified"));
        EXPECT_FALSE(fs::exists(tools / "ffmpeg.tar.part"));
        break;
      case Refused::Deno:
        EXPECT_EQ(lines, (Lines{kYtDlpLine, kFfmpegLine, kDenoLine, kDenoMissingLine}));
        EXPECT_EQ(result, std::nullopt);
        // A refused Deno is simply absent, and the pass still succeeds.
        EXPECT_EQ(folder_names(tools), (std::set<std::string>{"ffmpeg", "ffprobe", "yt-dlp"}));
        break;
    }
  }
  // The plain server got no request at all: the http host was refused before any download began.
  EXPECT_TRUE(plain.requests().empty());
}

// A first set-up ended mid-way (window closed) leaves "<tool>.unpacking" behind; the
// next one clears it and completes.
TEST_F(Provisioning, LeftoverUnpackingFilesDoNotBlockTheNextSetUp) {
  for (const char* tool : {"ffmpeg", "ffprobe", "deno"}) {
    write_file(tools / (std::string(tool) + ".unpacking"), "half");
    // Made read-only, which would defeat a pass that tried to write over them.
    fs::permissions(tools / (std::string(tool) + ".unpacking"), fs::perms(0555));
  }
  std::optional<std::string> result = "unset";
  // A full first set-up follows, as if the folder were empty.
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
  // With all tools present, the thread reports readiness and ends with END 0.
  EXPECT_EQ(window->lines(), (Lines{"STAT bereit", "END 0"}));

  fs::remove(tools / "yt-dlp");
  server.remove(sources.yt_dlp);
  window = std::make_shared<kelvo_test::RecordingWindow>();
  setup_tools_thread(app_with(sources), window);
  // After a failure the thread still ends with END 0, and the failure is shown in its ERR line.
  EXPECT_EQ(window->lines(), (Lines{kYtDlpLine, "ERR Einrichtung fehlgeschlagen.", "END 0"}));
}

TEST(Folders, ToolsFolderFromTheDataHomeElseTheHome) {
  TempDir temp;
  auto app = app_with(std::nullopt);
  {
    ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
    EXPECT_EQ(kelvo_app::bridge::tools_folder(app), temp.path() / "data" / "Kelvo Downloader");
    // A valid XDG_DATA_HOME is used, and the folder is created in it.
    EXPECT_TRUE(fs::is_directory(temp.path() / "data" / "Kelvo Downloader"));
  }
  {
    // A value that is not valid UTF-8 is ignored, and the tools folder goes under
    // HOME/.local/share.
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
  // A yt-dlp planted under TMPDIR, which must never become the tools folder.
  write_file(temp.path() / "tmp" / "Kelvo Downloader" / "yt-dlp", "planted");
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const fs::path home = entry->pw_dir;
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv tmp("TMPDIR", (temp.path() / "tmp").string());
  // HOME unset, relative, or not valid UTF-8: each falls back to the password database entry.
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
  // The videos folder is read from user-dirs.dirs, with $HOME expanded to the HOME set above.
  write_file(temp.path() / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  auto folder = kelvo_app::bridge::output_folder(app_with(std::nullopt));
  EXPECT_EQ(folder, temp.path() / "Filme" / "Kelvo Downloader");
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(TouchFile, SetsTheTimeOfAnExistingFileOnly) {
  TempDir temp;
  const fs::path file = temp.path() / "yt-dlp";
  write_file(file, "content");
  // Aged three days, so a renewed time is clearly newer.
  ASSERT_TRUE(kelvo_app::platform::set_last_write_time(file, kelvo_app::platform::now() - 72h));
  auto before = kelvo_app::platform::now();
  kelvo_app::bridge::touch_file(file);
  EXPECT_GE(kelvo_app::platform::last_write_time(file), before);
  EXPECT_EQ(read_file(file), "content");
  // A missing path stays missing: touching creates nothing.
  kelvo_app::bridge::touch_file(temp.path() / "missing");
  EXPECT_FALSE(fs::exists(temp.path() / "missing"));
}

}  // namespace
