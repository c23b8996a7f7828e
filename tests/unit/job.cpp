/*
 * Exercises the download job through the Job fixture: each test scripts the tool's runs with
 * on_run, calls run with a link and a format key, then checks the lines the RecordingWindow
 * received, the control files under ctl() and the output folder. The path covered is argument
 * building, a first run, a tool update and a second try after a failure, moving the finished file
 * out of a per-job work folder under a free name, and the END code. Cancellation is driven from a
 * second thread by setting the state's cancelled flag and ending the published process tree.
 * RealTools repeats key cases with the system's yt-dlp and ffmpeg behind a loopback httplib
 * server.
 */
#include "bridge/job.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>

#include "bridge/conversion.h"
#include "bridge/state.h"
#include "bridge/tools.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/job_fixture.h"
#include "support/recording_window.h"
#include "support/tool_stand_ins.h"

using namespace kelvo_app;
using kelvo_test::Job;
using kelvo_test::job_fixture::kReading;
using kelvo_test::job_fixture::kSecondTry;
using kelvo_test::job_fixture::test_home;
using kelvo_test::job_fixture::work_of_run;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// What the tool is given; it runs in the job's work folder, so the template names no folder.
Args fixed_arguments(const fs::path& tools, bool audio) {
  // The exact order matters, because the test compares the whole list byte for byte after
  // NUL-joining it. The audio flag switches two items: the "-o" template gains " (Ton)" before the
  // extension, and the post_process print names [ExtractAudio] instead of [Merger]. ".90B" caps
  // the title part of the name at 90 bytes. The PROG, TITLE and FILE prints give the line prefixes
  // that the tests later find on the page.
  return {"--ffmpeg-location", tools.string(), "--no-playlist", "--newline", "--progress", "--no-colors",
          "--no-mtime", "--windows-filenames", "--trim-filenames", "120", "--encoding", "utf-8",
          "--parse-metadata", "%(title)S:%(file_title)s", "-o",
          audio ? "%(file_title).90B (Ton).%(ext)s" : "%(file_title).90B.%(ext)s",
          "--progress-template",
          "download:PROG %(progress._percent_str)s|%(progress._speed_str)s|%(progress._eta_str)s", "--print",
          "before_dl:TITLE %(title)j", "--print", audio ? "post_process:[ExtractAudio]" : "post_process:[Merger]",
          "--print", "after_move:FILE %(filepath)s", "--retries", "5",
          "--fragment-retries", "5"};
}


}  // namespace

// Each key gets its own format tail, appended after the fixed part. Keys are matched exactly, so
// "MP3", "" and "720p" fall back to the plain video selection with no "-S" sort. The link starts
// with "-", and the "--" before it keeps the tool from reading it as an option.
TEST_F(Job, ArgumentListForEveryFormatKey) {
  // The first choice of "video" skips streams whose codec starts with av01, then falls back to any
  // best video plus audio, then to a single best file. "editing" first asks for avc1 with m4a
  // audio up to 1080 lines, then loosens one condition at a time.
  const std::string video = "bv*[vcodec!^=av01]+ba/bv*+ba/b";
  const std::string editing =
      "bv*[vcodec^=avc1][height<=1080]+ba[ext=m4a]/bv*[vcodec^=avc1][height<=1080]+ba/"
      "bv*[vcodec!^=av01][height<=1080]+ba/b[height<=1080]/bv*+ba/b";
  struct Case {
    std::string key;
    bool audio;
    Args format;
  };
  std::vector<Case> cases = {
      {"p1080", false, {"-f", video, "-S", "res:1080,vcodec:h264,acodec:m4a", "--merge-output-format", "mp4"}},
      {"best", false, {"-f", video, "-S", "res,fps,vcodec:h264,acodec:m4a", "--merge-output-format", "mp4"}},
      {"p720", false, {"-f", video, "-S", "res:720,vcodec:h264,acodec:m4a", "--merge-output-format", "mp4"}},
      {"fcp", false, {"-f", editing, "-S", "res,fps", "--merge-output-format", "mp4"}},
      {"mp3", true, {"-f", "ba/b", "-x", "--audio-format", "mp3", "--audio-quality", "0"}},
      {"wav", true, {"-f", "ba/b", "-x", "--audio-format", "wav"}},
      {"m4a", true, {"-f", "ba[ext=m4a]/ba/b", "-x", "--audio-format", "m4a"}},
      {"MP3", false, {"-f", video, "--merge-output-format", "mp4"}},
      {"", false, {"-f", video, "--merge-output-format", "mp4"}},
      {"720p", false, {"-f", video, "--merge-output-format", "mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key \"" + c.key + "\"");
    // Removing count makes the next run number 1 again, so args1 holds this case's arguments and
    // not an earlier case's.
    fs::remove(ctl() / "count");
    // A fresh window per case, so lines() holds only this job's lines.
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    run("-https://example.invalid/v?a=1&b=2", c.key);
    auto recorded = kelvo_test::read_file(ctl() / "args1");
    auto work = work_of_run(ctl());
    // The work folder sits directly in the output folder. It is named wird-geladen- plus six
    // letters or digits, and it is deleted when the job ends.
    EXPECT_EQ(work.parent_path(), output_);
    EXPECT_TRUE(std::regex_match(work.filename().string(), std::regex("wird-geladen-[A-Za-z0-9]{6}"))) << work;
    EXPECT_FALSE(fs::exists(work));  // gone with the job
    Args expected = fixed_arguments(tools_, c.audio);
    expected.insert(expected.end(), c.format.begin(), c.format.end());
    expected.insert(expected.end(), {"--", "-https://example.invalid/v?a=1&b=2"});
    EXPECT_EQ(recorded, kelvo_test::nul_joined(expected));
    // A run that prints nothing leaves only the reading status and the end code 0.
    EXPECT_EQ(window_->lines(), (Args{kReading, "END 0"}));
  }
}

TEST_F(Job, FirstRunFailsSecondSucceeds) {
  // A day old: not due for the provisioning's update, so only the job's own update touches it.
  auto a_day_ago = platform::now() - std::chrono::hours(24);
  ASSERT_TRUE(platform::set_last_write_time(tools_ / "yt-dlp", a_day_ago));
  // The first run prints an error, a warning and progress, then fails; the second run prints full
  // progress and succeeds.
  on_run(1, "printf 'ERROR: first\\nWARNING: w\\nPROG 1%%\\n'; exit 1\n");
  on_run(2, "printf 'PROG 100%%\\n'\n");
  run("L", "best");
  // Only the PROG line of the failed run reaches the page. Its ERROR and WARNING lines do not, and
  // kSecondTry announces the retry.
  EXPECT_EQ(window_->lines(), (Args{kReading, "PROG 1%", kSecondTry, "PROG 100%", "END 0"}));
  // The last-error file starts with the link and the format key, then holds the failed run's whole
  // output, including the lines kept off the page.
  EXPECT_EQ(last_error(), "Link: L\nFormat: best\nERROR: first\nWARNING: w\nPROG 1%\n");
  // Exactly one update ran between the two attempts, and it left the tool's modification time more
  // than an hour past the day-old stamp.
  EXPECT_EQ(kelvo_test::read_file(ctl() / "updates"), "update\n");
  EXPECT_GT(*platform::last_write_time(tools_ / "yt-dlp"), a_day_ago + std::chrono::hours(1));
  // The retry uses exactly the same arguments as the first attempt.
  EXPECT_EQ(kelvo_test::read_file(ctl() / "args1"), kelvo_test::read_file(ctl() / "args2"));

  // A later successful job leaves the last-error file alone.
  fs::remove(ctl() / "count");
  // With count and run1.sh removed, the next job runs once without the failing first script.
  fs::remove(ctl() / "run1.sh");
  run("other", "fcp");
  EXPECT_EQ(last_error(), "Link: L\nFormat: best\nERROR: first\nWARNING: w\nPROG 1%\n");
}

TEST_F(Job, BothRunsFail) {
  struct Case {
    const char* name;
    std::string second_run;
    Args page_tail;   // after the status line of the second attempt
    std::string log;  // the last-error file after the header
  };
  // The cases fix how the page's final error line is chosen. An output line starting with "ERROR:"
  // is shown as it stands. Otherwise the last line is prefixed with "ERROR: ", and an empty output
  // gives "ERROR: " alone. A bare "ERROR" without a colon counts as a plain line. Every case ends
  // with code 1.
  std::vector<Case> cases = {
      {"with an error line", "printf 'x\\nERROR: second\\ny\\n'; exit 1\n", {"x", "ERROR: second", "y", "END 1"},
       "x\nERROR: second\ny\n"},
      {"without an error line", "printf 'a\\nWARNING: last\\n'; exit 2\n", {"a", "ERROR: WARNING: last", "END 1"},
       "a\nWARNING: last\n"},
      {"without any output", "exit 1\n", {"ERROR: ", "END 1"}, "\n"},
      {"ERROR without colon is no error line", "printf 'ERROR\\n'; exit 1\n", {"ERROR", "ERROR: ERROR", "END 1"},
       "ERROR\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ctl() / "count");
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    // The first run's "ERROR: hidden" appears neither on the page nor in the log. After a second
    // failure, the last-error file holds only the second run's output after the header.
    on_run(1, "printf 'ERROR: hidden\\n'; exit 1\n");
    on_run(2, c.second_run);
    run("https://x/y", "p720");
    Args expected = {kReading, kSecondTry};
    expected.insert(expected.end(), c.page_tail.begin(), c.page_tail.end());
    EXPECT_EQ(window_->lines(), expected);
    // With no output, the header is followed by a single empty line.
    EXPECT_EQ(last_error(), "Link: https://x/y\nFormat: p720\n" + c.log);
  }
}

// The second start finds no tool. The page gets only END 1, while the last-error file records the
// operating system's error for the absent file.
TEST_F(Job, DownloadToolGoneInTheSecondRun) {
  on_run(1, "exit 1\n");
  kelvo_test::write_file(ctl() / "update.sh", "/bin/rm -f \"$0\"\n");
  run("L", "best");
  EXPECT_EQ(window_->lines(), (Args{kReading, kSecondTry, "END 1"}));
  EXPECT_EQ(last_error(), "Link: L\nFormat: best\nERROR: No such file or directory (os error 2)\n");
}

// There are two FILE lines. The job takes the last one, trims its trailing space and tab, and
// works on that file; the earlier line names a file that was never made. Both raw lines still
// reach the page before the job's own FILE and PLACED lines for the moved file.
TEST_F(Job, TheLastFileLineNamesTheDownloadTrimmed) {
  on_run(1, "printf 'not really a video' > \"$dir/Ein Clip ä.webm\"\n"
            "printf 'FILE %s\\nFILE %s \\t\\n' \"$dir/gone.webm\" \"$dir/Ein Clip ä.webm\"\n");
  run("L", "best");
  auto work = work_of_run(ctl());
  std::string expected_probes;
  // The probe log holds one line per ffprobe call. This job makes four calls, each on the trimmed
  // path.
  for (int i = 0; i < 4; ++i) expected_probes += (work / "Ein Clip ä.webm").string() + "\n";
  EXPECT_EQ(kelvo_test::read_file(ctl() / "probed"), expected_probes);
  // ffprobe found no video stream: nothing to convert; the file moved out.
  EXPECT_EQ(window_->lines(),
            (Args{kReading, "FILE " + (work / "gone.webm").string(), "FILE " + (work / "Ein Clip ä.webm").string() + " \t",
                  "FILE " + (output_ / "Ein Clip ä.webm").string(), "PLACED " + (output_ / "Ein Clip ä.webm").string(),
                  "END 0"}));
  EXPECT_EQ(kelvo_test::folder_listing(output_), (Args{"Ein Clip ä.webm"}));
}

// Two ways to finish without any ffprobe call. An audio key places its file as it is. A FILE line
// naming a file that does not exist places nothing and still ends with code 0.
TEST_F(Job, EndsWithoutProbingForAudioOrAnUnreadableFile) {
  struct Case {
    std::string key, name;
    Args output;
  };
  for (const auto& c : std::vector<Case>{{"mp3", "song (Ton).mp3", {"song (Ton).mp3"}}, {"best", "missing.webm", {}}}) {
    SCOPED_TRACE(c.key);
    fs::remove(ctl() / "count");
    fs::remove_all(output_);
    fs::create_directories(output_);
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    // Only the mp3 case creates its file in the work folder; both cases echo a FILE line.
    on_run(1, std::string(c.key == "mp3" ? "printf x > \"$dir/" + c.name + "\"\n" : "") + "echo \"FILE $dir/" + c.name + "\"\n");
    run("L", c.key);
    Args expected = {kReading, "FILE " + (work_of_run(ctl()) / c.name).string()};
    if (!c.output.empty()) {
      expected.push_back("FILE " + (output_ / c.name).string());
      expected.push_back("PLACED " + (output_ / c.name).string());
    }
    expected.push_back("END 0");
    EXPECT_EQ(window_->lines(), expected);
    EXPECT_FALSE(fs::exists(ctl() / "probed"));
    EXPECT_EQ(kelvo_test::folder_listing(output_), c.output);
  }
}

// The stand-in makes its file where the "-o" template points, as yt-dlp does.
const char* kMakeFileInWorkFolder = "printf new > \"$dir/$name\"\nprintf 'FILE %s\\n' \"$dir/$name\"\n";

// A taken name gets " (n)" before the extension, with n counting up from 2 and the first free
// number used. A free plain name is taken even when numbered copies exist. " (Ton)" counts as part
// of the stem, and a name without an extension gets the number at its end. Example: Clip.mp4 and
// Clip (2).mp4 exist, so the p720 case lands in Clip (3).mp4.
TEST_F(Job, AFinishedFileTakesTheFirstFreeNameBesideEarlierOnes) {
  struct Case {
    std::string key, name;
    std::vector<std::string> earlier;
    std::string placed;
  };
  std::vector<Case> cases = {
      {"best", "Clip.mp4", {}, "Clip.mp4"},
      {"p720", "Clip.mp4", {"Clip.mp4", "Clip (2).mp4"}, "Clip (3).mp4"},
      {"fcp", "Clip.mp4", {"Clip (2).mp4"}, "Clip.mp4"},
      {"mp3", "Clip (Ton).mp3", {"Clip (Ton).mp3"}, "Clip (Ton) (2).mp3"},
      {"best", "Clip", {"Clip"}, "Clip (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.placed);
    fs::remove_all(output_);
    fs::create_directories(output_);
    // Each earlier file holds its own distinct text, so the later checks prove that none was
    // overwritten.
    for (const auto& name : c.earlier) kelvo_test::write_file(output_ / name, "earlier " + name);
    // A dangling link holds its name too.
    fs::create_symlink(output_ / "nowhere", output_ / ("Link" + c.name));
    fs::remove(ctl() / "count");
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    on_run(1, "name='" + c.name + "'\n" + kMakeFileInWorkFolder);
    run("L", c.key);
    auto work = work_of_run(ctl());
    EXPECT_EQ(window_->lines(),
              (Args{kReading, "FILE " + (work / c.name).string(), "FILE " + (output_ / c.placed).string(),
                    "PLACED " + (output_ / c.placed).string(), "END 0"}));
    // The placed file holds what the tool wrote in the work folder.
    EXPECT_EQ(kelvo_test::read_file(output_ / c.placed), "new");
    for (const auto& name : c.earlier) EXPECT_EQ(kelvo_test::read_file(output_ / name), "earlier " + name);
    EXPECT_FALSE(fs::exists(work));
  }
}

// The call returns only once the job has ended: the window already has END 0, and exactly one run
// happened.
TEST_F(Job, TheJobThreadRunsTheWholeJobItself) {
  // The dispatch already gives the job a thread of its own; its body runs the job to the end.
  bridge::run_job_thread(app_, window_, "L", "best");
  EXPECT_EQ(window_->lines(), (Args{kReading, "END 0"}));
  EXPECT_EQ(runs(), "1\n");
}

// The tool is deleted, and the App is rebuilt with a ToolSources pointing at port 1 on the
// loopback address with a 10-second timeout, so provisioning cannot supply the tool. Only the last
// two lines are checked: the setup-failure text and END 2.
TEST_F(Job, ProvisioningFailureEndsWithCode2) {
  fs::remove(tools_ / "yt-dlp");
  auto sources = std::make_shared<bridge::ToolSources>();
  sources->host = "https://127.0.0.1:1";
  sources->timeout_seconds = 10;
  shell::AppConfig config;
  config.package.name = "Kelvo Downloader";
  shell::App::StateMap states;
  states[std::type_index(typeid(bridge::State))] = std::make_shared<bridge::State>();
  states[std::type_index(typeid(bridge::ToolSources))] = sources;
  app_ = shell::App::create(config, states, [](const std::string&) { return false; });
  run("L", "best");
  auto lines = window_->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Args(lines.end() - 2, lines.end()),
            (Args{std::string("ERR ") + bridge::kSetupFailedText, "END 2"}));
  // No count file means the tool never ran.
  EXPECT_FALSE(fs::exists(ctl() / "count"));
}

TEST_F(Job, CancelDuringADownloadRunEndsTheToolAndWhatItStarted) {
  // The tool prints progress, starts a background sleep, writes that child's pid to
  // ctl()/grandchild, and waits for it. The job is therefore blocked reading the tool's output.
  on_run(1, "echo 'PROG 5%'\n/bin/sleep 1000 &\necho $! > \"$ctl/grandchild\"\nwait\n");
  std::thread job([&] { run("L", "best"); });
  // Both waits are needed. The grandchild must exist before it can be checked, and the job must
  // have published the tool's pid before the tree can be ended.
  ASSERT_TRUE(kelvo_test::eventually([&] { return !kelvo_test::read_file(ctl() / "grandchild").empty(); }));
  ASSERT_TRUE(kelvo_test::eventually([&] { return state()->pid->get().has_value(); }));
  long grandchild = std::stol(kelvo_test::read_file(ctl() / "grandchild"));
  // What the dispatch does for a cancel: the flag first, then the process tree.
  state()->cancelled->set(true);
  if (auto pid = state()->pid->get()) platform::kill_tree(*pid);
  // The job reads until the tool's output ends, which a grandchild left running holds open.
  EXPECT_TRUE(kelvo_test::ended_or_killed(grandchild));
  job.join();
  // The cancelled job ends with 143 instead of the tool's own code. It still removes its work
  // folder, makes no second try and clears the published pid.
  EXPECT_EQ(window_->lines(), (Args{kReading, "PROG 5%", "END 143"}));
  EXPECT_FALSE(fs::exists(work_of_run(ctl())));
  EXPECT_EQ(runs(), "1\n");
  EXPECT_FALSE(state()->pid->get().has_value());
}

// The cancel lands while provisioning's update waits for the go file, when no pid is published.
// The job does not stop there: its first run goes to its end, and only then is the cancel seen,
// giving END 143 as the single END line.
TEST_F(Job, CancelDuringProvisioningIsNoticedAfterTheFirstRun) {
  // Three days old: provisioning updates it first, and this update waits for the test.
  ASSERT_TRUE(platform::set_last_write_time(tools_ / "yt-dlp", platform::now() - std::chrono::hours(72)));
  kelvo_test::write_file(ctl() / "update.sh",
                         ": > \"$ctl/updating\"\nwhile [ ! -f \"$ctl/go\" ]; do /bin/sleep 0.01; done\n");
  on_run(1, "echo 'FILE " + (output_ / "a.webm").string() + "'\n");
  state()->cancelled->set(true);  // a stale cancel from before is cleared by the job
  std::thread job([&] { run("L", "best"); });
  // Waiting for the updating marker makes the cancel fall inside provisioning.
  ASSERT_TRUE(kelvo_test::eventually([&] { return fs::exists(ctl() / "updating"); }));
  state()->cancelled->set(true);
  EXPECT_FALSE(state()->pid->get().has_value());  // nothing to end
  kelvo_test::write_file(ctl() / "go", "");
  job.join();
  auto lines = window_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "END 143");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("END", 0) == 0; }), 1);
  EXPECT_EQ(runs(), "1\n");  // the first run went to its end
}

// The first run fails, so the job updates the tool before retrying. A cancel set during that
// update does not stop the second run, whose progress still reaches the page, but the job ends
// with 143 rather than 0.
TEST_F(Job, CancelDuringTheSelfUpdateIsNoticedAfterTheSecondRun) {
  on_run(1, "exit 1\n");
  on_run(2, "echo 'PROG 100%'\n");
  kelvo_test::write_file(ctl() / "update.sh",
                         ": > \"$ctl/updating\"\nwhile [ ! -f \"$ctl/go\" ]; do /bin/sleep 0.01; done\n");
  std::thread job([&] { run("L", "best"); });
  ASSERT_TRUE(kelvo_test::eventually([&] { return fs::exists(ctl() / "updating"); }));
  state()->cancelled->set(true);
  EXPECT_FALSE(state()->pid->get().has_value());  // the update run cannot be ended
  kelvo_test::write_file(ctl() / "go", "");
  job.join();
  EXPECT_EQ(window_->lines(), (Args{kReading, kSecondTry, "PROG 100%", "END 143"}));
  EXPECT_EQ(runs(), "2\n");
}

// The real download tool and ffmpeg from the system, fed by a local server.
class RealTools : public Job {
 protected:
  // The fixture is skipped when the system has no yt-dlp. ffmpeg and ffprobe are replaced by
  // copies of the system's binaries.
  void SetUp() override {
    if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "yt-dlp is not installed";
    Job::SetUp();
    // A fresh wrapper rather than a link: the age test and the touch would otherwise reach the
    // system's own copy, and an update run would go to the internet.
    kelvo_test::write_script(tools_ / "yt-dlp", "[ \"$1\" = \"-U\" ] && exit 0\nexec /usr/bin/yt-dlp \"$@\"\n");
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      fs::remove(tools_ / tool);
      fs::copy_file(fs::path("/usr/bin") / tool, tools_ / tool);
    }
    fs::create_directories(served());
    server_.set_mount_point("/media", served().string());
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    // After a skip in SetUp the server thread was never started, so there is nothing to stop or
    // join.
    if (!serving_.joinable()) return;
    server_.stop();
    serving_.join();
  }
  fs::path served() const { return test_home() / "served"; }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/media/" + name;
  }
  // A clip made by the real ffmpeg from its test sources.
  void make_clip(const fs::path& file, const Args& size_and_codecs) {
    platform::SpawnOptions make;
    make.program = "/usr/bin/ffmpeg";
    make.args = {"-v", "error", "-y", "-f", "lavfi", "-i"};
    make.args.insert(make.args.end(), size_and_codecs.begin(), size_and_codecs.end());
    make.args.push_back(file.string());
    // A failed ASSERT_EQ in this void helper returns only from the helper; the calling test goes
    // on.
    ASSERT_EQ(platform::spawn(make)->wait(), 0);
  }
  // True when any recorded line starts with prefix; rfind at position 0 works as a prefix test.
  bool has(const std::string& prefix) const {
    auto lines = window_->lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // Height of the first video stream, read through the job's own probe. The mp3 step expects it to
  // be empty.
  std::string height(const fs::path& file) { return bridge::probe_stream(tools_, file, "v:0", "height", *state()->files); }

  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

// A VP9 and Opus WebM is fetched with "best" and converted. The run shows a title, progress and a
// FILE line inside a work folder. It ends with clip.mp4 holding H.264 and AAC as the only entry
// left in the output folder.
TEST_F(RealTools, FetchesAndConvertsAClip) {
  make_clip(served() / "clip.webm", {"testsrc=size=64x48:rate=10:duration=0.5", "-f", "lavfi", "-i",
                                     "sine=duration=0.5", "-c:v", "libvpx-vp9", "-c:a", "libopus", "-shortest"});
  run(url("clip.webm"), "best");
  auto lines = window_->lines();
  EXPECT_TRUE(has("TITLE ")) << testing::PrintToString(lines);
  EXPECT_TRUE(has("PROG ")) << testing::PrintToString(lines);
  EXPECT_TRUE(has("FILE " + (output_ / "wird-geladen-").string())) << testing::PrintToString(lines);
  ASSERT_GE(lines.size(), 3u);
  const std::string made = (output_ / "clip.mp4").string();
  EXPECT_EQ(Args(lines.end() - 3, lines.end()), (Args{"FILE " + made, "PLACED " + made, "END 0"}));
  EXPECT_EQ(bridge::probe_stream(tools_, output_ / "clip.mp4", "v:0", "codec_name", *state()->files), "h264");
  EXPECT_EQ(bridge::probe_stream(tools_, output_ / "clip.mp4", "a:0", "codec_name", *state()->files), "aac");
  EXPECT_EQ(std::distance(fs::directory_iterator(output_), fs::directory_iterator()), 1);
}

// One video offered in 1080p and 720p (an HLS master list): each format gives its own file.
TEST_F(RealTools, AnotherFormatOfTheSameVideoGivesThatFormatBesideTheFirst) {
  // The master list names two variants. Widths follow 16:9, so 1080 gives 1920 and 720 gives 1280,
  // and BANDWIDTH is the height times 1000.
  std::string master = "#EXTM3U\n";
  for (int h : {1080, 720}) {
    std::string r = std::to_string(h), w = std::to_string(h * 16 / 9);
    make_clip(served() / ("v" + r + ".m3u8"),
              {"testsrc=size=" + w + "x" + r + ":rate=10:duration=1", "-f", "lavfi", "-i", "sine=duration=1",
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-f", "hls",
               "-hls_playlist_type", "vod", "-hls_segment_filename", (served() / ("v" + r + "_%d.ts")).string()});
    master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(h * 1000) + ",RESOLUTION=" + w + "x" + r +
              ",CODECS=\"avc1.640028,mp4a.40.2\"\nv" + r + ".m3u8\n";
  }
  kelvo_test::write_file(served() / "Ausflug.m3u8", master);

  struct Step {
    std::string key, file, height;
  };
  // The steps share one output folder. The second fcp download does not replace Ausflug.mp4; it
  // takes (3), because the 720p file already took (2). The mp3 name is still free, and that file
  // has no video stream, so its height is empty.
  for (const auto& step : std::vector<Step>{{"fcp", "Ausflug.mp4", "1080"},
                                            {"p720", "Ausflug (2).mp4", "720"},
                                            {"fcp", "Ausflug (3).mp4", "1080"},
                                            {"mp3", "Ausflug (Ton).mp3", ""}}) {
    SCOPED_TRACE(step.key);
    fs::remove(ctl() / "count");
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    run(url("Ausflug.m3u8"), step.key);
    auto lines = window_->lines();
    ASSERT_GE(lines.size(), 3u);
    const std::string made = (output_ / step.file).string();
    EXPECT_EQ(Args(lines.end() - 3, lines.end()), (Args{"FILE " + made, "PLACED " + made, "END 0"}))
        << testing::PrintToString(lines);
    EXPECT_EQ(height(output_ / step.file), step.height);
  }
  // The first two files still hold their own heights after the later downloads.
  EXPECT_EQ(height(output_ / "Ausflug.mp4"), "1080");
  EXPECT_EQ(height(output_ / "Ausflug (2).mp4"), "720");
  EXPECT_EQ(std::distance(fs::directory_iterator(output_), fs::directory_iterator()), 4);
}

// yt-dlp trims the whole path before the extension: the name keeps its 90 bytes of the
// title however deep the folder lies.
TEST_F(RealTools, ALongTitleKeepsItsWholeNameAtAnyFolderDepth) {
  // The title has 100 letters. The output path is long enough that trimming the whole path to 120
  // bytes would cut into the name, yet the file keeps 90 letters.
  const std::string title(100, 'a');
  make_clip(served() / (title + ".mp4"), {"testsrc=size=64x48:rate=10:duration=0.3", "-f", "lavfi", "-i",
                                          "sine=duration=0.3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                          "aac", "-shortest"});
  run(url(title + ".mp4"), "best");
  // Any output path longer than 29 bytes passes, since length + 1 + 90 must exceed 120.
  ASSERT_GT(output_.string().size() + 1 + 90, 120u) << "the test folder is too short to show the trim";
  auto expected = output_ / (title.substr(0, 90) + ".mp4");
  EXPECT_EQ(window_->lines().back(), "END 0");
  EXPECT_TRUE(fs::exists(expected)) << testing::PrintToString(window_->lines());
}

// The tool's place was fine at provisioning and is not by its start: the page gets the
// reason, as at set-up, and the tool does not run.
TEST_F(Job, AToolRefusedRightBeforeItsStartEndsTheJobWithTheReason) {
  // chmod 0777 makes yt-dlp writable by everyone; the job checks for this right before each start.
  // The refusal line names the tool's path.
  const std::string open_yt_dlp = "chmod 0777 '" + (tools_ / "yt-dlp").string() + "'\n";
  const std::string reason =
      "ERR \"" + (tools_ / "yt-dlp").string() + "\" ist für alle beschreibbar; daraus wird nichts gestartet.";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Args lines;
    std::string runs;
  };
  // In the first case the tool is 72 hours old, so provisioning updates it first and that update
  // opens it; the page shows the update status and the reading status before the refusal, and no
  // run happens. In the second case the first run opens it and fails, and the retry is refused.
  // Both cases end with code 2.
  const Case cases[] = {
      {"before the first run (the update opened it)",
       [&] {
         kelvo_test::write_file(ctl() / "update.sh", open_yt_dlp);
         platform::set_last_write_time(tools_ / "yt-dlp", platform::now() - std::chrono::hours(72));
       },
       {"STAT Download-Werkzeug wird aktualisiert …", kReading, reason, "END 2"}, ""},
      {"before the second run (the first run opened it)", [&] { on_run(1, open_yt_dlp + "exit 1\n"); },
       {kReading, kSecondTry, reason, "END 2"}, "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case resets the control files and restores mode 0755, so the earlier case's opening
    // does not carry over.
    for (const char* name : {"count", "update.sh", "run1.sh"}) fs::remove(ctl() / name);
    fs::permissions(tools_ / "yt-dlp", fs::perms(0755));
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    c.arrange();
    run("https://example.invalid/v", "best");
    EXPECT_EQ(window_->lines(), c.lines);
    EXPECT_EQ(runs(), c.runs);
    // No file reaches the output folder in either case.
    EXPECT_EQ(kelvo_test::folder_listing(output_), Args{});
  }
}
