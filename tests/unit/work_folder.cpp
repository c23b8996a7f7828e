// What settling a work folder keeps, and how jobs get folders of their own where the file
// system holds no locks.
#include "bridge/work_folder.h"

#include <gtest/gtest.h>

#include <chrono>

#include "bridge/job.h"
#include "support/job_fixture.h"
#include "support/recording_window.h"
#include "support/tool_stand_ins.h"
#include "support/without_openat2.h"

using namespace kelvo_app;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Audio that yt-dlp was still extracting goes; its source, whole, leaves with every finished
// file. Files are written in the listed order, each later than the one before.
TEST(WorkFolderSettle, CutShortAudioGoesAndItsSourceStays) {
  struct Case {
    const char* name;
    Args written;
    Args named_finished;
    Args output;
  };
  const std::vector<Case> cases = {
      {"source beside", {"A (Ton).webm", "A (Ton).mp3"}, {}, {"A (Ton).webm"}},
      {"source of a video format", {"A (Ton).mp4", "A (Ton).wav"}, {}, {"A (Ton).mp4"}},
      // Both could be the other's source: the later one is the extraction.
      {"m4a source", {"A (Ton).m4a", "A (Ton).mp3"}, {}, {"A (Ton).m4a"}},
      {"mp3 source", {"A (Ton).mp3", "A (Ton).m4a"}, {}, {"A (Ton).mp3"}},
      // Extracted, its source not yet removed: yt-dlp named it, so it stays.
      {"named finished", {"A (Ton).webm", "A (Ton).mp3"}, {"A (Ton).mp3"}, {"A (Ton).mp3", "A (Ton).webm"}},
      // Two videos, one of them titled with the mark already.
      {"two videos",
       {"Song (Ton).mp3", "Song (Ton) (Ton).webm", "Song (Ton) (Ton).mp3"},
       {},
       {"Song (Ton) (Ton).webm", "Song (Ton).mp3"}},
      // A video job's files: no audio template, or a conversion's result beside its source.
      {"video job", {"A.webm", "A.mp3"}, {}, {"A.mp3", "A.webm"}},
      {"converted video", {"A (Ton).webm", "A (Ton).mp4"}, {}, {"A (Ton).mp4", "A (Ton).webm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir dir;
    const fs::path work = dir.path() / "work", output = dir.path() / "output";
    fs::create_directories(output);
    auto time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& name : c.written) {
      kelvo_test::write_file(work / name, name);
      fs::last_write_time(work / name, time += std::chrono::seconds(1));
    }
    std::set<fs::path> finished;
    for (const auto& name : c.named_finished) finished.insert(work / name);
    bridge::settle_folder(work, output, finished);
    EXPECT_EQ(kelvo_test::folder_listing(output), c.output);
    for (const auto& name : c.output) EXPECT_EQ(kelvo_test::read_file(output / name), name);
    EXPECT_FALSE(fs::exists(work));
  }
  // Written at the same moment, neither tells which is the source: both stay.
  kelvo_test::TempDir dir;
  const fs::path work = dir.path() / "work", output = dir.path() / "output";
  fs::create_directories(output);
  const auto time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"A (Ton).m4a", "A (Ton).mp3"}) {
    kelvo_test::write_file(work / name, name);
    fs::last_write_time(work / name, time);
  }
  bridge::settle_folder(work, output);
  EXPECT_EQ(kelvo_test::folder_listing(output), (Args{"A (Ton).m4a", "A (Ton).mp3"}));
}

// Runs only where flock is refused; WithoutLocks below runs it so.
class JobWithoutLocks : public kelvo_test::Job {
 protected:
  void SetUp() override {
    if (!kelvo_test::flock_withheld_here()) GTEST_SKIP() << "runs where flock is refused";
    Job::SetUp();
  }
};

// Makes a folder as a killed run leaves it, its last change `age` ago.
void leave_folder(const fs::path& folder, const std::string& file, std::chrono::hours age) {
  kelvo_test::write_file(folder / file, file);
  const auto then = fs::file_time_type::clock::now() - age;
  fs::last_write_time(folder / file, then);
  fs::last_write_time(folder, then);
}

TEST_F(JobWithoutLocks, EachJobWorksInAFolderOfItsOwnAndLeavesNone) {
  // A folder left two days ago is settled; one that changed an hour ago may be another
  // program's at work (on another machine sharing the folder) and is left alone.
  leave_folder(output_ / "wird-geladen-Alt123", "Alt.mp4", std::chrono::hours(48));
  leave_folder(output_ / "wird-geladen-Neu123", "Neu.webm.part", std::chrono::hours(1));
  for (int job = 1; job <= 2; ++job) {
    SCOPED_TRACE(job);
    fs::remove(ctl() / "count");
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
    on_run(1, "printf 'job %s' " + std::to_string(job) +
                  " > \"$dir/Clip.mp4\"\nprintf 'FILE %s\\n' \"$dir/Clip.mp4\"\n");
    run("L", "best");
    const fs::path work = kelvo_test::job_fixture::work_of_run(ctl());
    EXPECT_EQ(work.parent_path(), output_);
    const std::string placed = job == 1 ? "Clip.mp4" : "Clip (2).mp4";
    EXPECT_EQ(window_->lines(), (Args{kelvo_test::job_fixture::kReading, "FILE " + (work / "Clip.mp4").string(),
                                      "FILE " + (output_ / placed).string(),
                                      "PLACED " + (output_ / placed).string(), "END 0"}));
  }
  EXPECT_EQ(kelvo_test::folder_listing(output_),
            (Args{"Alt.mp4", "Clip (2).mp4", "Clip.mp4", "wird-geladen-Neu123"}));
  EXPECT_EQ(kelvo_test::read_file(output_ / "Clip.mp4"), "job 1");
  EXPECT_EQ(kelvo_test::read_file(output_ / "Clip (2).mp4"), "job 2");
  EXPECT_EQ(kelvo_test::folder_listing(output_ / "wird-geladen-Neu123"), Args{"Neu.webm.part"});
}

// ENOLCK: a network share without its lock service; ENOSYS and EOPNOTSUPP: FUSE file systems.
TEST(WorkFolderWithoutLocks, EveryAnswerOfTheFileSystem) {
  using kelvo_test::Withheld;
  for (Withheld what : {Withheld::flock_no_lock_service, Withheld::flock_missing, Withheld::flock_unsupported}) {
    SCOPED_TRACE(static_cast<int>(what));
    ASSERT_TRUE(kelvo_test::can_withhold(what));
    EXPECT_EQ(kelvo_test::run_self_withholding("JobWithoutLocks.*", what), 0);
  }
}

}  // namespace
