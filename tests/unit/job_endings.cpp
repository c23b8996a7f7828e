// How each ending of a job leaves the disk: finished files move out of the work folder under
// a free name, pieces of unfinished work go, and a folder a killed run left is settled later.
#include <gtest/gtest.h>

#include <functional>

#include "bridge/conversion.h"
#include "bridge/job.h"
#include "bridge/kelvo_bridge.h"
#include "bridge/state.h"
#include "bridge/work_folder.h"
#include "platform/folder_hold.h"
#include "platform/process.h"
#include "support/job_fixture.h"
#include "support/recording_window.h"
#include "support/tool_stand_ins.h"

using namespace kelvo_app;
using kelvo_test::Job;
using kelvo_test::job_fixture::work_of_run;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// A job on a thread of its own. However the test leaves, whatever the job waits for is ended
// as a cancel ends it and the thread is joined: a failed check never leaves the job running.
class JobThread {
 public:
  JobThread(std::shared_ptr<bridge::State> state, fs::path go, std::function<void()> body)
      : state_(std::move(state)), go_(std::move(go)), thread_(std::move(body)) {}
  ~JobThread() { join(); }
  void join() {
    if (!thread_.joinable()) return;
    if (!finished_) {
      state_->cancelled->set(true);
      if (auto pid = state_->pid->get()) platform::kill_tree(*pid);
      kelvo_test::write_file(go_, "");
    }
    thread_.join();
  }
  // Lets the stand-ins that wait go on, and waits for the job's end.
  void finish() {
    finished_ = true;
    kelvo_test::write_file(go_, "");
    thread_.join();
  }

 private:
  std::shared_ptr<bridge::State> state_;
  fs::path go_;
  bool finished_ = false;
  std::thread thread_;
};

// How a test ends a running job: as the page's cancel does, with the flag alone (a cancel
// that ends no process), or as the program's end does.
enum class Ending { none, cancel, cancel_flag, program_end };

void end_job(Ending ending, const shell::App& app) {
  auto state = app.state<bridge::State>();
  if (ending == Ending::cancel || ending == Ending::cancel_flag) state->cancelled->set(true);
  if (ending == Ending::cancel)
    if (auto pid = state->pid->get()) platform::kill_tree(*pid);
  if (ending == Ending::program_end) bridge::end_running_job(app);
}

// A stand-in step that tells the test it is working and waits (a minute at most) for ctl/go.
const std::string kWaitForGo =
    ": > \"$ctl/working\"\ni=0\nwhile [ ! -f \"$ctl/go\" ] && [ $i -lt 1200 ]; do /bin/sleep 0.05; i=$((i + 1)); done\n";

// What yt-dlp leaves while it works on the second of two videos of one page: the first one
// finished, the second as two formats to be merged, one of them still loading in fragments.
const std::string kFirstDoneSecondLoading =
    "printf erster > \"$dir/Zwei Clips (1).mp4\"\necho \"FILE $dir/Zwei Clips (1).mp4\"\n"
    "printf v > \"$dir/Zwei Clips (2).f137.mp4\"\nprintf a > \"$dir/Zwei Clips (2).f251.webm.part\"\n"
    "printf a > \"$dir/Zwei Clips (2).f251.webm.part-Frag3\"\nprintf '{}' > \"$dir/Zwei Clips (2).f251.webm.ytdl\"\n";

// ...and how it ends the second: merged, its pieces gone, named.
const std::string kSecondDone =
    "printf zweiter > \"$dir/Zwei Clips (2).mp4\"\n/bin/rm -f \"$dir/Zwei Clips (2).f\"*\n"
    "echo \"FILE $dir/Zwei Clips (2).mp4\"\n";

void run_ffmpeg(Args args) {
  platform::SpawnOptions make;
  make.program = "/usr/bin/ffmpeg";
  make.args = {"-v", "error", "-y"};
  make.args.insert(make.args.end(), args.begin(), args.end());
  auto child = platform::spawn(make);
  ASSERT_TRUE(child && child->wait() == 0);
}

// A small VP9/Opus clip made by the real ffmpeg: one that needs converting.
void make_webm_clip(const fs::path& file) {
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.3", "-f", "lavfi", "-i",
              "sine=duration=0.3", "-c:v", "libvpx-vp9", "-c:a", "libopus", "-shortest", file.string()});
}

// Audio as yt-dlp downloads it for "-x": Opus in WebM, `seconds` long.
void make_audio_source(const fs::path& file, int seconds) {
  run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=" + std::to_string(seconds), "-c:a", "libopus", file.string()});
}

// How yt-dlp extracts audio: ffmpeg writes straight under the final name. With `real_time`
// it takes as long as the audio lasts, and what it has made is on disk at once.
std::string extract_mp3(const std::string& source, const std::string& audio, bool real_time) {
  return std::string("/usr/bin/ffmpeg -nostdin -v error -y ") + (real_time ? "-re " : "") + "-i \"" + source +
         "\" -vn -acodec libmp3lame -flush_packets 1 \"" + audio + "\"\n";
}

}  // namespace

TEST_F(Job, EveryEndingKeepsTheFinishedFilesAndRemovesThePieces) {
  struct Case {
    const char* name;
    std::string first_run, second_run;
    Ending ending;  // while the first run waits
    Args last_lines;
    Args output;  // the output folder afterwards
  };
  const Args both = {"Zwei Clips (1).mp4", "Zwei Clips (2).mp4"}, first = {"Zwei Clips (1).mp4"};
  // Every file that left the work folder gets its row; the job's own one comes last (on top).
  const std::string row1 = "PLACED " + (output_ / "Zwei Clips (1).mp4").string(),
                    row2 = "PLACED " + (output_ / "Zwei Clips (2).mp4").string();
  std::vector<Case> cases = {
      {"done", kFirstDoneSecondLoading + kSecondDone, "", Ending::none,
       {"FILE " + (output_ / "Zwei Clips (2).mp4").string(), row1, row2, "END 0"}, both},
      {"failed twice", kFirstDoneSecondLoading + "exit 1\n", kFirstDoneSecondLoading + "echo 'ERROR: kaputt'\nexit 1\n",
       Ending::none, {"ERROR: kaputt", row1, "END 1"}, first},
      {"cancelled while loading", kFirstDoneSecondLoading + kWaitForGo, "", Ending::cancel, {row1, "END 143"}, first},
      {"cancel noticed after the run", kFirstDoneSecondLoading + kWaitForGo + kSecondDone, "", Ending::cancel_flag,
       {row1, row2, "END 143"}, both},
      // The program's end settles the folder before the job does: the job finds nothing to move.
      {"program ends while loading", kFirstDoneSecondLoading + kWaitForGo, "", Ending::program_end, {"END 143"},
       first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output_);
    fs::remove_all(ctl());
    fs::create_directories(output_);
    app_ = kelvo_test::make_app();
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    on_run(1, c.first_run);
    if (!c.second_run.empty()) on_run(2, c.second_run);
    JobThread job(state(), ctl() / "go", [&] { run("L", "best"); });
    if (c.ending != Ending::none) {
      bool working = kelvo_test::eventually([&] { return fs::exists(ctl() / "working"); });
      EXPECT_TRUE(working);
      if (working && c.ending == Ending::cancel) {
        EXPECT_TRUE(kelvo_test::eventually([&] { return state()->pid->get().has_value(); }));
      }
      end_job(c.ending, app_);
      // The program's end does it all itself: the process ends when it returns.
      if (c.ending == Ending::program_end) {
        EXPECT_EQ(kelvo_test::folder_listing(output_), c.output);
      }
    }
    job.finish();
    auto lines = window_->lines();
    EXPECT_TRUE(lines.size() >= c.last_lines.size() &&
                Args(lines.end() - static_cast<std::ptrdiff_t>(c.last_lines.size()), lines.end()) == c.last_lines)
        << testing::PrintToString(lines);
    EXPECT_EQ(kelvo_test::folder_listing(output_), c.output);
    EXPECT_EQ(kelvo_test::read_file(output_ / "Zwei Clips (1).mp4"), "erster");
  }
}

// The program ending between the two runs: the second never starts, so no yt-dlp outlives
// the program and writes into a folder already settled.
TEST_F(Job, NoDownloadRunStartsOnceTheProgramEnds) {
  on_run(1, kFirstDoneSecondLoading + "exit 1\n");
  on_run(2, ": > \"$ctl/second\"\n");
  kelvo_test::write_file(ctl() / "update.sh", kWaitForGo);
  JobThread job(state(), ctl() / "go", [&] { run("L", "best"); });
  EXPECT_TRUE(kelvo_test::eventually([&] { return fs::exists(ctl() / "working"); }));
  bridge::end_running_job(app_);
  EXPECT_EQ(kelvo_test::folder_listing(output_), Args{"Zwei Clips (1).mp4"});
  job.finish();
  EXPECT_FALSE(fs::exists(ctl() / "second"));
  EXPECT_EQ(window_->lines().back(), "END 143");
  EXPECT_EQ(kelvo_test::folder_listing(output_), Args{"Zwei Clips (1).mp4"});
}

TEST_F(Job, EndingsAroundTheConversionKeepTheDownload) {
  auto clip = ctl() / "clip.webm";
  make_webm_clip(clip);
  const std::string original = kelvo_test::read_file(clip);
  // The real ffprobe, which waits while ctl/hold-probe is there; ffmpeg writes part of its
  // output and then works until it is ended.
  fs::copy_file("/usr/bin/ffprobe", tools_ / "ffprobe.real");
  kelvo_test::write_script(tools_ / "ffprobe", "ctl=\"" + ctl().string() + "\"\n[ -f \"$ctl/hold-probe\" ] && {\n" +
                                                   kWaitForGo + "}\nexec \"$0.real\" \"$@\"\n");
  kelvo_test::write_script(tools_ / "ffmpeg", "ctl=\"" + ctl().string() +
                                                  "\"\nfor last; do :; done\necho partial > \"$last\"\n" + kWaitForGo);
  struct Case {
    const char* name;
    bool before_ffmpeg;  // else while it runs
    Ending ending;
  };
  for (const auto& c : std::vector<Case>{{"cancelled while converting", false, Ending::cancel},
                                         {"program ends while converting", false, Ending::program_end},
                                         {"cancelled before converting", true, Ending::cancel_flag},
                                         {"program ends before converting", true, Ending::program_end}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output_);
    fs::create_directories(output_);
    for (const char* name : {"count", "working", "go", "hold-probe"}) fs::remove(ctl() / name);
    if (c.before_ffmpeg) kelvo_test::write_file(ctl() / "hold-probe", "");
    app_ = kelvo_test::make_app();
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    on_run(1, "/bin/cp '" + clip.string() + "' \"$dir/Clip.webm\"\necho \"FILE $dir/Clip.webm\"\n");
    JobThread job(state(), ctl() / "go", [&] { run("L", "best"); });
    bool working = kelvo_test::eventually([&] {
      return fs::exists(ctl() / "working") && (c.before_ffmpeg || state()->pid->get().has_value());
    });
    EXPECT_TRUE(working);
    end_job(c.ending, app_);
    if (c.ending == Ending::program_end) {
      EXPECT_EQ(kelvo_test::folder_listing(output_), Args{"Clip.webm"});
    }
    job.finish();
    // A window that is gone reads no line; a cancel ends the job at once, with no conversion,
    // and the kept source gets its row.
    auto lines = window_->lines();
    const std::string row = "PLACED " + (output_ / "Clip.webm").string();
    Args tail = c.before_ffmpeg ? Args{row, "END 143"} : Args{"STAT Wird umgewandelt (H.264) …", row, "END 143"};
    if (c.ending != Ending::program_end) {
      EXPECT_TRUE(lines.size() >= 2 && Args(lines.end() - static_cast<std::ptrdiff_t>(tail.size()), lines.end()) == tail &&
                  lines[lines.size() - tail.size() - 1].starts_with("FILE "))
          << testing::PrintToString(lines);
    }
    EXPECT_EQ(kelvo_test::folder_listing(output_), Args{"Clip.webm"});
    EXPECT_EQ(kelvo_test::read_file(output_ / "Clip.webm"), original);
  }
}

// "Ton · MP3" ended while ffmpeg extracts: the audio it was writing goes, and the source it
// came from leaves whole. An extraction that ends gives the audio alone.
TEST_F(Job, AnExtractionCutShortLeavesItsSourceAndNoAudio) {
  auto source = ctl() / "source.webm";
  make_audio_source(source, 30);
  const std::string original = kelvo_test::read_file(source);
  struct Case {
    const char* name;
    Ending ending;
    Args output;
  };
  for (const auto& c : std::vector<Case>{{"cancelled", Ending::cancel, {"Clip (Ton).webm"}},
                                         {"program ends", Ending::program_end, {"Clip (Ton).webm"}},
                                         {"done", Ending::none, {"Clip (Ton).mp3"}}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output_);
    fs::create_directories(output_);
    fs::remove(ctl() / "count");
    app_ = kelvo_test::make_app();
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    const bool ends_early = c.ending != Ending::none;
    on_run(1, "/bin/cp '" + source.string() + "' \"$dir/Clip (Ton).webm\"\n" +
                  extract_mp3("$dir/Clip (Ton).webm", "$dir/Clip (Ton).mp3", ends_early) +
                  "/bin/rm \"$dir/Clip (Ton).webm\"\necho \"FILE $dir/Clip (Ton).mp3\"\n");
    JobThread job(state(), ctl() / "go", [&] { run("L", "mp3"); });
    if (ends_early) {
      EXPECT_TRUE(kelvo_test::eventually([&] {
        auto work = kelvo_test::job_fixture::work_of_run(ctl());
        std::error_code error;
        return !work.empty() && fs::file_size(work / "Clip (Ton).mp3", error) > 0 && !error;
      }));
      end_job(c.ending, app_);
      if (c.ending == Ending::program_end) {
        EXPECT_EQ(kelvo_test::folder_listing(output_), c.output);
      }
    }
    job.finish();
    EXPECT_EQ(kelvo_test::folder_listing(output_), c.output);
    EXPECT_EQ(window_->lines().back(), ends_early ? "END 143" : "END 0");
    if (ends_early) {
      EXPECT_EQ(kelvo_test::read_file(output_ / "Clip (Ton).webm"), original);
    }
  }
}

// A page with videos "Clip" and "Clip.temp": yt-dlp names both finished files, and the one
// that looks like a merge's piece of the other stays too.
TEST_F(Job, FinishedFilesThatLookLikePiecesStay) {
  const std::string both = "printf zweiter > \"$dir/Clip.temp.m4a\"\necho \"FILE $dir/Clip.temp.m4a\"\n"
                           "printf erster > \"$dir/Clip.m4a\"\necho \"FILE $dir/Clip.m4a\"\n";
  for (Ending ending : {Ending::none, Ending::cancel}) {
    SCOPED_TRACE(ending == Ending::none ? "done" : "cancelled");
    fs::remove_all(output_);
    fs::remove_all(ctl());
    fs::create_directories(output_);
    app_ = kelvo_test::make_app();
    on_run(1, ending == Ending::none ? both : both + kWaitForGo);
    JobThread job(state(), ctl() / "go", [&] { run("L", "best"); });
    if (ending != Ending::none) {
      EXPECT_TRUE(kelvo_test::eventually([&] { return fs::exists(ctl() / "working") && state()->pid->get(); }));
      end_job(ending, app_);
    }
    job.finish();
    EXPECT_EQ(kelvo_test::folder_listing(output_), (Args{"Clip.m4a", "Clip.temp.m4a"}));
    EXPECT_EQ(kelvo_test::read_file(output_ / "Clip.temp.m4a"), "zweiter");
  }
}

// Every free name taken: the converted file stays in the work folder, whole, and the page is
// told where it is rather than the download it replaced.
TEST_F(Job, AConvertedFileThatCannotLeaveTheWorkFolderStaysThereAndIsNamed) {
  auto clip = ctl() / "clip.webm";
  make_webm_clip(clip);
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    fs::remove(tools_ / tool);
    fs::copy_file(fs::path("/usr/bin") / tool, tools_ / tool);
  }
  fs::create_symlink("nowhere", output_ / "clip.mp4");
  for (int n = 2; n <= 10000; ++n) fs::create_symlink("nowhere", output_ / ("clip (" + std::to_string(n) + ").mp4"));
  on_run(1, "/bin/cp '" + clip.string() + "' \"$dir/clip.webm\"\necho \"FILE $dir/clip.webm\"\n");
  run("L", "best");
  auto work = work_of_run(ctl());
  auto lines = window_->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Args(lines.end() - 2, lines.end()), (Args{"FILE " + (work / "clip.mp4").string(), "END 0"}));
  EXPECT_EQ(kelvo_test::folder_listing(work), Args{"clip.mp4"});
  EXPECT_EQ(bridge::probe_stream(tools_, work / "clip.mp4", "v:0", "codec_name", *state()->files), "h264");
}

TEST_F(Job, AFileOutsideTheWorkFolderIsNeitherTakenNorTouched) {
  // Written beside the work folder (a path too long for yt-dlp's trim), an earlier video's
  // file, and a path that leaves the folder by "..".
  kelvo_test::write_file(output_ / "Erstes Video.mp4", "erstes");
  struct Case {
    const char* name;
    std::string script;
    fs::path file;
  };
  for (const auto& c : std::vector<Case>{
           {"beside", "printf neu > \"$dir/../Kelvo Dow.mp4\"\necho \"FILE " + (output_ / "Kelvo Dow.mp4").string() + "\"\n",
            output_ / "Kelvo Dow.mp4"},
           {"earlier video", "echo \"FILE " + (output_ / "Erstes Video.mp4").string() + "\"\n",
            output_ / "Erstes Video.mp4"},
           {"dot-dot", "echo \"FILE $dir/../Erstes Video.mp4\"\n", fs::path()}}) {
    SCOPED_TRACE(c.name);
    fs::remove(ctl() / "count");
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    on_run(1, c.script);
    run("L", "best");
    auto lines = window_->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Args(lines.end() - 2, lines.end()),
              (Args{"ERR Das Download-Werkzeug hat die Datei außerhalb des Download-Ordners abgelegt; sie wurde nicht "
                    "übernommen.",
                    "END 0"}));
    EXPECT_FALSE(fs::exists(ctl() / "probed"));
  }
  EXPECT_EQ(kelvo_test::folder_listing(output_), (Args{"Erstes Video.mp4", "Kelvo Dow.mp4"}));
  EXPECT_EQ(kelvo_test::read_file(output_ / "Erstes Video.mp4"), "erstes");
}

TEST_F(Job, FoldersLeftByAKilledRunAreSettledByTheNextJob) {
  // Left when the program was killed mid-conversion, beside a finished file of an earlier
  // video and a merge that had begun.
  auto left = output_ / "wird-geladen-aB3dE9";
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"Fertig.mp4", "fertig"}, {"Halb.webm", "quelle"}, {"Halb.konvertiert.mp4", "halb"},
           {"Lang.f137.mp4", "v"}, {"Lang.f251.webm", "a"}, {"Lang.temp.mp4", "m"}, {"Lang.webm.part", "p"}})
    kelvo_test::write_file(left / name, bytes);
  kelvo_test::write_file(output_ / "Fertig.mp4", "früher");
  // Killed during an audio extraction, after an earlier video's audio was finished: ffmpeg
  // had written part of the mp3 beside its whole source.
  auto left_audio = output_ / "wird-geladen-Ton456";
  kelvo_test::write_file(left_audio / "Kapitel (Ton).mp3", "fertig");
  make_audio_source(left_audio / "Hörbuch (Ton).webm", 20);
  const std::string source = kelvo_test::read_file(left_audio / "Hörbuch (Ton).webm");
  run_ffmpeg({"-i", (left_audio / "Hörbuch (Ton).webm").string(), "-vn", "-acodec", "libmp3lame",
              (left_audio / "Hörbuch (Ton).mp3").string()});
  fs::resize_file(left_audio / "Hörbuch (Ton).mp3", fs::file_size(left_audio / "Hörbuch (Ton).mp3") / 3);
  // Folders of jobs that still run: in another program, and in another window of this one.
  auto other_program = output_ / "wird-geladen-Other1", other_window = output_ / "wird-geladen-Other2";
  for (const auto& folder : {other_program, other_window}) kelvo_test::write_file(folder / "Lang.webm.part", "p");
  platform::SpawnOptions holder;
  holder.program = "/usr/bin/flock";
  holder.args = {"-n", other_program.string(), "/bin/sleep", "60"};
  auto program = platform::spawn(holder);
  ASSERT_NE(program, nullptr);
  auto window_hold = platform::FolderHold::take(other_window);
  EXPECT_NE(window_hold, nullptr);
  EXPECT_TRUE(kelvo_test::eventually([&] { return platform::FolderHold::take(other_program) == nullptr; }));

  run("L", "best");
  EXPECT_EQ(kelvo_test::folder_listing(output_),
            (Args{"Fertig (2).mp4", "Fertig.mp4", "Halb.webm", "Hörbuch (Ton).webm", "Kapitel (Ton).mp3",
                  "wird-geladen-Other1", "wird-geladen-Other2"}));
  EXPECT_EQ(kelvo_test::read_file(output_ / "Fertig (2).mp4"), "fertig");
  EXPECT_EQ(kelvo_test::read_file(output_ / "Hörbuch (Ton).webm"), source);
  EXPECT_EQ(kelvo_test::read_file(output_ / "Halb.webm"), "quelle");
  for (const auto& folder : {other_program, other_window})
    EXPECT_EQ(kelvo_test::folder_listing(folder), Args{"Lang.webm.part"});
  platform::kill_tree(program->pid());
  program->wait();
}

// Which names in a work folder are pieces of unfinished work. Names as Debian's yt-dlp
// (2023.03.04) and our conversion write them, and titles that only look like such pieces.
TEST(WorkFolderPieces, PartialPiecesAreToldFromFinishedFiles) {
  struct Case {
    Args folder;
    Args pieces;
  };
  std::vector<Case> cases = {
      {{"Clip.webm", "Clip.mp4.part", "Clip.mp4.ytdl", "Clip.mp4.part-Frag12", "Clip.mp4.part-Frag12.part"},
       {"Clip.mp4.part", "Clip.mp4.part-Frag12", "Clip.mp4.part-Frag12.part", "Clip.mp4.ytdl"}},
      // a merge that was going on: both formats and its output
      {{"Mr. Robot.f137.mp4", "Mr. Robot.f251-drc.webm", "Mr. Robot.temp.mp4"},
       {"Mr. Robot.f137.mp4", "Mr. Robot.f251-drc.webm", "Mr. Robot.temp.mp4"}},
      {{"A.fhls-720p.mp4", "A.fhls-audio.mp4.part"}, {"A.fhls-720p.mp4", "A.fhls-audio.mp4.part"}},
      // a fix-up, an audio extraction into the same format, our conversion
      {{"A.mp4", "A.temp.mp4"}, {"A.temp.mp4"}},
      {{"Song (Ton).m4a", "Song (Ton).orig.m4a", "Song (Ton).temp.m4a"}, {"Song (Ton).temp.m4a"}},
      {{"a.b.webm", "a.b.konvertiert.mp4"}, {"a.b.konvertiert.mp4"}},
      {{"A.mp4", "A.konvertiert.mp4"}, {"A.konvertiert.mp4"}},
      // finished files whose titles only look like pieces
      {{"Loop.temp.mp4", "Last.fm.mp4", "Bericht.final.webm", "Bericht.final.konvertiert.mp4", "x.konvertiert.mp4",
        ".temp.mp4", "Datei.f.mp4"},
       {"Bericht.final.konvertiert.mp4"}},
      {{"Loop.temp.mp4", "Loop.temp.temp.mp4"}, {"Loop.temp.temp.mp4"}},
  };
  for (const auto& c : cases) {
    Args pieces;
    for (const auto& name : c.folder)
      if (bridge::partial_piece(name, c.folder)) pieces.push_back(name);
    std::sort(pieces.begin(), pieces.end());
    EXPECT_EQ(pieces, c.pieces) << testing::PrintToString(c.folder);
  }
}
