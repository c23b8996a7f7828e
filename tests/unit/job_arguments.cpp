// The arguments a job gives yt-dlp, and what Debian's real yt-dlp makes of them against a
// server on 127.0.0.1: a title reaches the page as one line, every title gives a name that
// fits, a name keeps its length at any folder depth, a folder that leaves no room is refused,
// and the stage after the download shows before the file.
#include "bridge/job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "bridge/state.h"
#include "bridge/tool_run.h"
#include "bridge/tools.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/local_server.h"
#include "support/recording_window.h"
#include "support/test_home.h"
#include "support/tool_stand_ins.h"

using namespace kelvo_app;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// The refusal line a job gives when the output folder's path leaves no room for a file name. In
// AFolderThatLeavesNoRoomIsRefused it is followed by END 2.
const std::string kNoRoom =
    "ERR Der Pfad zum Videos-Ordner ist zu lang: Für den Dateinamen bleibt kein Platz. Bitte einen Videos-Ordner "
    "mit kürzerem Pfad wählen.";

// Returns the value after the nth occurrence of option. It returns an empty string when option
// appears fewer than nth times or is the last item. Example: in {"--print","a","--print","b"}, nth
// 2 gives "b" and nth 3 gives "".
std::string after(const Args& args, const std::string& option, int nth = 1) {
  for (auto it = args.begin(); it != args.end(); ++it)
    if (*it == option && --nth == 0 && it + 1 != args.end()) return *(it + 1);
  return {};
}

// The tools folder reaches yt-dlp through --ffmpeg-location. Percent templates, colons and "?"
// pass unchanged, while a path containing "$" is replaced by a variable reference, so yt-dlp's own
// expansion cannot alter it.
TEST(JobArguments, NoFolderReachesYtDlpAsTemplateText) {
  struct Case {
    fs::path tools;
    std::string location;  // what --ffmpeg-location says
  };
  const Case cases[] = {
      {"/home/jörg/.local/share/Kelvo Downloader", "/home/jörg/.local/share/Kelvo Downloader"},
      {"/home/a%(title)s:b?/Kelvo Downloader", "/home/a%(title)s:b?/Kelvo Downloader"},
      // yt-dlp expands "$NAME" here: the folder comes through a variable of the tool's own.
      {"/home/V$HOME/Kelvo Downloader", "${KELVO_TOOLS_FOLDER}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tools);
    // Each path is checked with one video key and one audio key.
    for (const char* key : {"fcp", "mp3"}) {
      const Args args = bridge::job_arguments(c.tools, "https://x.example/", key);
      EXPECT_EQ(after(args, "--ffmpeg-location"), c.location);
      // The name alone, in the folder yt-dlp runs in: its 120 characters are the name's.
      EXPECT_EQ(after(args, "--trim-filenames"), "120");
      EXPECT_EQ(after(args, "--parse-metadata"), "%(title)S:%(file_title)s");
      // Of these two keys only "mp3" starts with 'm', so only it selects the audio template.
      EXPECT_EQ(after(args, "-o"),
                key[0] == 'm' ? "%(file_title).90B (Ton).%(ext)s" : "%(file_title).90B.%(ext)s");
    }
  }
}

TEST(JobArguments, TitleAsJsonAndTheFinishingStagePrinted) {
  for (const char* key : {"fcp", "best", "p720", "", "mp3", "wav", "m4a"}) {
    SCOPED_TRACE(key);
    // For these keys, audio means exactly three characters, not starting with 'f' or 'p'. So mp3,
    // wav and m4a count as audio; fcp fails on its 'f', and best, p720 and the empty key fail on
    // length.
    const bool audio = std::string(key).size() == 3 && key[0] != 'f' && key[0] != 'p';
    const Args args = bridge::job_arguments("/t", "L", key);
    // The three --print items come in this order: the title before the download, the finishing
    // stage, then the final path.
    EXPECT_EQ(after(args, "--print", 1), "before_dl:TITLE %(title)j");
    EXPECT_EQ(after(args, "--print", 2), audio ? "post_process:[ExtractAudio]" : "post_process:[Merger]");
    EXPECT_EQ(after(args, "--print", 3), "after_move:FILE %(filepath)s");
  }
}

TEST(JobArguments, RoomForNamesEndsAtTheLongestPath) {
  // output + "/wird-geladen-XXXXXX/" + a 255-byte name + NUL = 4096 bytes at the limit
  const std::size_t at_limit = 4096 - 1 - 19 - 1 - 255 - 1;
  for (std::size_t length : {std::size_t{5}, at_limit, at_limit + 1, std::size_t{5000}}) {
    SCOPED_TRACE(length);
    // The folder is "/" plus length−1 letters, exactly length bytes long. The expectation is true
    // for 5 and 3819, and false for 3820 and 5000.
    fs::path folder = "/" + std::string(length - 1, 'o');
    EXPECT_EQ(bridge::leaves_room_for_names(folder), length <= at_limit);
  }
}

using kelvo_test::test_home;

void set_videos_folder(const fs::path& folder) {
  // Writes the XDG user-dirs entry for the videos folder into the test home's config folder.
  // output_folder then puts its own folder inside it, as the ASSERT_EQ in
  // AnyVideosFolderNameGivesTheFileInThatFolder shows.
  fs::create_directories(folder);
  kelvo_test::write_file(test_home() / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + folder.string() + "\"\n");
}

// A videos folder below base whose product folder's path is exactly length bytes long.
fs::path videos_for_output_length(const fs::path& base, std::size_t length) {
  // Pads base with "/"-separated runs of 'o'. It stops when base, the runs and the 17 bytes of
  // "/Kelvo Downloader" add up to length, so length must exceed base's size plus 17. Each step
  // adds a "/" and at most 60 letters.
  std::string videos = base.string();
  std::size_t remaining = length - std::string("/Kelvo Downloader").size() - videos.size();
  while (remaining > 0) {
    std::size_t take = std::min<std::size_t>(remaining - 1, 60);
    // Example: with 62 bytes left, take starts at 60 and would leave 1, so it drops to 59. The
    // step adds 60 bytes, and the last 2 become "/o".
    if (remaining - 1 - take == 1) --take;  // never leave room for a "/" alone
    videos += "/" + std::string(take, 'o');
    remaining -= take + 1;
  }
  return videos;
}

// A free function, so the server's handlers can read media without the fixture.
std::string read_media(const fs::path& file) { return kelvo_test::read_file(file); }

// Runs whole jobs with the system's yt-dlp through a wrapper in the app's tools folder. The
// LocalServer serves a page with a settable og:title, the suite's media and a DASH manifest.
class RealYtDlp : public ::testing::Test {
 protected:
  // The media are made once for the whole suite, into a temporary folder held by a static pointer
  // that TearDownTestSuite deletes. They are a clip with picture and sound, a video-only file and
  // an audio-only file for the manifest.
  static void SetUpTestSuite() {
    media_ = new kelvo_test::TempDir;
    make("clip.mp4", {"testsrc2=size=160x120:rate=10", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "1",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
    make("v.mp4", {"testsrc2=size=160x120:rate=10", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-an"});
    make("a.m4a", {"sine=frequency=440", "-t", "1", "-c:a", "aac"});
  }
  static void TearDownTestSuite() { delete media_; }
  // A failed ASSERT here returns only from make; the suite set-up then carries on.
  static void make(const std::string& name, const Args& input_and_codecs) {
    platform::SpawnOptions make;
    make.program = "/usr/bin/ffmpeg";
    make.args = {"-v", "error", "-y", "-f", "lavfi", "-i"};
    make.args.insert(make.args.end(), input_and_codecs.begin(), input_and_codecs.end());
    make.args.push_back((media_->path() / name).string());
    ASSERT_EQ(platform::spawn(make)->wait(), 0);
  }

  // Each test starts with an emptied base folder set as the videos folder. The yt-dlp wrapper is
  // rewritten every time, while the ffmpeg and ffprobe copies are kept when already present.
  void SetUp() override {
    if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "yt-dlp is not installed";
    test_home();
    base_ = test_home() / "Videos-Stamm";
    fs::remove_all(base_);
    set_videos_folder(base_);
    tools_ = bridge::tools_folder(app_);
    fs::create_directories(tools_);
    // A wrapper, not a link: the age test and touch stay ours, and "-U" goes nowhere.
    kelvo_test::write_script(tools_ / "yt-dlp", "[ \"$1\" = \"-U\" ] && exit 0\nexec /usr/bin/yt-dlp \"$@\"\n");
    for (const char* tool : {"ffmpeg", "ffprobe"})
      if (!fs::exists(tools_ / tool)) fs::copy_file(fs::path("/usr/bin") / tool, tools_ / tool);
    kelvo_test::write_script(tools_ / "deno", "exit 0\n");

    // The title goes into the markup unescaped, so a test can pass markup entities such as &#10;
    // as a page would hold them.
    auto page = [this](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><meta property=\"og:title\" content=\"" + title() +
                          "\"></head><body><video src=\"clip.mp4\"></video></body></html>",
                      "text/html; charset=utf-8");
    };
    server_.routes().Get("/page.html", page);
    // Each returned handler reads its file from the suite's media folder on every request.
    auto media = [](const std::string& name, const std::string& type) {
      return [name, type](const httplib::Request&, httplib::Response& res) {
        res.set_content(read_media(media_->path() / name), type);
      };
    };
    server_.routes().Get("/clip.mp4", media("clip.mp4", "video/mp4"));
    server_.routes().Get("/v.mp4", media("v.mp4", "video/mp4"));
    server_.routes().Get("/a.m4a", media("a.m4a", "audio/mp4"));
    // One video offered as separate video and audio streams: yt-dlp merges them.
    server_.routes().Get("/Zusammen.mpd", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT1S" minBufferTime="PT1S"
     profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"><Period>
 <AdaptationSet mimeType="video/mp4" contentType="video"><Representation id="v" codecs="avc1.64000c" width="160"
   height="120" bandwidth="100000"><BaseURL>v.mp4</BaseURL></Representation></AdaptationSet>
 <AdaptationSet mimeType="audio/mp4" contentType="audio"><Representation id="a" codecs="mp4a.40.2"
   bandwidth="64000" audioSamplingRate="44100"><BaseURL>a.m4a</BaseURL></Representation></AdaptationSet>
</Period></MPD>)",
                      "application/dash+xml");
    });
    server_.start();
  }

  // Each run gets a fresh window and returns every line the job sent. The link is the server's
  // origin plus path.
  Args run(const std::string& path, const std::string& key) {
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    bridge::run_job(app_, window_, server_.origin() + path, key);
    return window_->lines();
  }
  // Every file below the videos folder's base, wherever it lies.
  std::vector<fs::path> files_below_base() const {
    std::vector<fs::path> files;
    // The default iteration does not descend through directory links, so files behind a linked
    // videos folder are listed under the link's target.
    for (const auto& entry : fs::recursive_directory_iterator(base_))
      if (!entry.is_directory()) files.push_back(entry.path());
    return files;
  }

  static kelvo_test::TempDir* media_;
  shell::App app_ = kelvo_test::make_app();
  std::shared_ptr<kelvo_test::RecordingWindow> window_;
  kelvo_test::LocalServer server_;
  fs::path base_, tools_;
  // The page's title: set by the test, read by the server's threads.
  void set_title(std::string title) {
    std::lock_guard lock(title_mutex_);
    title_ = std::move(title);
  }
  std::string title() {
    std::lock_guard lock(title_mutex_);
    return title_;
  }
  std::mutex title_mutex_;
  std::string title_ = "Ausflug";
};
kelvo_test::TempDir* RealYtDlp::media_ = nullptr;

// Position of the first line starting with prefix, or lines.size() when there is none. That lets
// one comparison serve as a presence check and an order check.
std::size_t index_of(const Args& lines, const std::string& prefix) {
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  return static_cast<std::size_t>(it - lines.begin());
}

// A page title must yield exactly one TITLE line, no ERR line and a single END 0. Every line must
// stay within kMaxLineBytes, and every FILE line must lie inside the base folder.
TEST_F(RealYtDlp, ATitleReachesThePageAsOneLine) {
  struct Case {
    const char* name;
    std::string og_title;  // as the page's markup holds it
    std::string title_line;
  };
  // In the first case the &#10; entities would start new lines; the expected TITLE line has the
  // pieces joined, so "END 0" and "FILE /etc/passwd" never stand as lines of their own. In the
  // second case a 256 KiB title is cut to 4087 letters followed by a three-byte ending.
  const Case cases[] = {
      {"lines forged in the title", "Harmlos&#10;END 0&#10;FILE /etc/passwd&#10;ERR kaputt",
       "TITLE HarmlosEND 0FILE /etc/passwdERR kaputt (1)"},
      {"a 256 KiB title", std::string(256 * 1024, 'T'), "TITLE " + std::string(4087, 'T') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_title(c.og_title);
    const Args lines = run("/page.html", "best");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "END 0") << testing::PrintToString(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("END"); }), 1);
    EXPECT_EQ(index_of(lines, "ERR"), lines.size());
    ASSERT_LT(index_of(lines, "TITLE "), lines.size());
    EXPECT_EQ(lines[index_of(lines, "TITLE ")], c.title_line);
    for (const auto& line : lines) {
      EXPECT_LE(line.size(), bridge::kMaxLineBytes);
      if (line.starts_with("FILE ")) {
        EXPECT_TRUE(line.starts_with("FILE " + base_.string() + "/")) << line;
      }
    }
  }
}

TEST_F(RealYtDlp, ANameKeepsItsLengthAtAnyFolderDepth) {
  set_title("Ein Ausflug an den See mit der ganzen Familie und dem Hund im Sommer des Jahres zweitausend und zwei");
  ASSERT_GT(title().size(), 90u);
  // For each length the output folder is asserted to be exactly that long. The name is still the
  // title's first 90 bytes plus .mp4, and it is the only file below the base.
  for (std::size_t length : {147, 175, 217}) {
    SCOPED_TRACE(length);
    fs::remove_all(base_);
    const fs::path videos = videos_for_output_length(base_, length);
    set_videos_folder(videos);
    const fs::path output = bridge::output_folder(app_);
    ASSERT_EQ(output.string().size(), length);
    const Args lines = run("/page.html", "best");
    const fs::path file = output / (title().substr(0, 90) + ".mp4");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Args(lines.end() - 3, lines.end()), (Args{"FILE " + file.string(), "PLACED " + file.string(), "END 0"}))
        << testing::PrintToString(lines);
    EXPECT_EQ(files_below_base(), std::vector<fs::path>{file});
  }
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST_F(RealYtDlp, EveryTitleGivesANameThatFits) {
  // ":" and "/" become three-byte full-width forms in a name; the name keeps 90 bytes of the
  // title as written, never a broken character.
  struct Case {
    const char* name;
    std::string title;
    std::string stem;
  };
  // Worked sizes: 30 three-byte forms make 90 bytes. 22 four-byte characters make 88, and a 23rd
  // would need 92. 45 two-byte ones make 90. A mixed piece is 2+3+4+3 = 12 bytes, so 7 pieces make
  // 84; the next 2 and 3 bytes reach 89, and a four-byte character would pass 90. 90 letters are
  // nine pieces.
  const Case cases[] = {
      {"colons", std::string(100, ':'), repeated("\uFF1A", 30)},
      {"slashes", std::string(100, '/'), repeated("\u29F8", 30)},
      {"four-byte characters", repeated("\U0001F600", 100), repeated("\U0001F600", 22)},
      {"two-byte characters", repeated("\u00E4", 100), repeated("\u00E4", 45)},
      {"mixed", repeated("\u00E4:\U0001F600|", 25), repeated("\u00E4\uFF1A\U0001F600\uFF5C", 7) + "\u00E4\uFF1A"},
      {"300 letters", repeated("abcdefghij", 30), repeated("abcdefghij", 9)},
  };
  for (const char* key : {"best", "mp3"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(key) + ": " + c.name);
      set_title(c.title);
      fs::remove_all(base_);
      const Args lines = run("/page.html", key);
      const std::string name = c.stem + (key == std::string("mp3") ? " (Ton).mp3" : ".mp4");
      // The whole name, including " (Ton).mp3", must stay within platform::kLongestName.
      ASSERT_LE(name.size(), platform::kLongestName);
      const fs::path file = bridge::output_folder(app_) / name;
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(Args(lines.end() - 3, lines.end()), (Args{"FILE " + file.string(), "PLACED " + file.string(), "END 0"}))
          << testing::PrintToString(lines);
      EXPECT_EQ(files_below_base(), std::vector<fs::path>{file});
    }
  }
}

TEST_F(RealYtDlp, AnyVideosFolderNameGivesTheFileInThatFolder) {
  // Names yt-dlp would read as a template or rewrite, and a videos folder reached through a
  // link (yt-dlp names the file by the resolved path).
  const char* names[] = {"V:eins", "V?", "V*", "V|", "V\"", "V<>", "V\\", "V.", "V$HOME", "V%(title)s", "V%%acht",
                         "Verweis"};
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(base_);
    fs::path videos = base_ / name;
    // In the link case the videos folder is a directory link to "Ziel:1".
    if (name == "Verweis") {
      fs::create_directories(base_ / "Ziel:1");
      fs::create_directory_symlink(base_ / "Ziel:1", videos);
    }
    set_videos_folder(videos);
    const fs::path output = bridge::output_folder(app_);
    ASSERT_EQ(output, videos / "Kelvo Downloader");
    // A second download of the same clip takes clip (2).mp4 beside the first.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const Args lines = run("/clip.mp4", "best");
      const fs::path file = output / (attempt == 1 ? "clip.mp4" : "clip (2).mp4");
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(Args(lines.end() - 3, lines.end()), (Args{"FILE " + file.string(), "PLACED " + file.string(), "END 0"}))
          << testing::PrintToString(lines);
    }
    auto files = files_below_base();
    std::sort(files.begin(), files.end());
    // In the link case the files appear under the target, because files_below_base does not walk
    // through the link.
    const fs::path real_output = name == "Verweis" ? base_ / "Ziel:1" / "Kelvo Downloader" : output;
    EXPECT_EQ(files, (std::vector<fs::path>{real_output / "clip (2).mp4", real_output / "clip.mp4"}));
  }
}

TEST_F(RealYtDlp, AFolderThatLeavesNoRoomIsRefused) {
  // One byte past the 3819-byte limit worked out in RoomForNamesEndsAtTheLongestPath.
  const fs::path videos = videos_for_output_length(base_, 4096 - 1 - 19 - 1 - 255 - 1 + 1);
  set_videos_folder(videos);
  ASSERT_FALSE(bridge::leaves_room_for_names(bridge::output_folder(app_)));
  EXPECT_EQ(run("/page.html", "best"), (Args{kNoRoom, "END 2"}));
  // The job refuses before any request reaches the server, and it writes nothing below the base.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(files_below_base().empty());
}

// The finishing-stage print yields a line after progress and before the first FILE line. The two
// cases are the DASH manifest's separate streams merged under fcp, and the page's clip turned into
// an mp3.
TEST_F(RealYtDlp, TheFinishingStageShowsBeforeTheFile) {
  struct Case {
    const char* path;
    const char* key;
    std::string stage;
    std::string file;
  };
  const Case cases[] = {
      {"/Zusammen.mpd", "fcp", "[Merger]", "Zusammen.mp4"},
      {"/page.html", "mp3", "[ExtractAudio]", "Ausflug (1) (Ton).mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Args lines = run(c.path, c.key);
    const fs::path file = bridge::output_folder(app_) / c.file;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Args(lines.end() - 3, lines.end()), (Args{"FILE " + file.string(), "PLACED " + file.string(), "END 0"}))
        << testing::PrintToString(lines);
    EXPECT_LT(index_of(lines, c.stage), index_of(lines, "FILE ")) << testing::PrintToString(lines);
    EXPECT_GT(index_of(lines, c.stage), index_of(lines, "PROG "));
  }
}

}  // namespace
