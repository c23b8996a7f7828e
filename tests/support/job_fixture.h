#pragma once
// The download job with a stand-in yt-dlp that each test scripts, in a home of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/state.h"
#include "bridge/tools.h"
#include "bridge/job.h"
#include "support/recording_window.h"
#include "support/test_home.h"
#include "support/tool_stand_ins.h"

namespace kelvo_test {

namespace job_fixture {
using namespace kelvo_app;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

inline const std::string kReading = "STAT Link wird gelesen …";
inline const std::string kSecondTry = "STAT Download-Werkzeug wird aktualisiert, zweiter Versuch …";

using kelvo_test::test_home;

class Job : public ::testing::Test {
 protected:
  void SetUp() override {
    test_home();
    tools_ = bridge::tools_folder(app_);
    output_ = bridge::output_folder(app_);
    for (const auto& folder : {tools_, output_, ctl()}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    // The download tool: "-U" runs ctl/update.sh; download run n records its
    // arguments in ctl/args<n> and the folder it runs in in ctl/cwd<n>, and runs ctl/run<n>.sh
    // (nothing: no output, exit 0), which finds in $dir the folder yt-dlp writes to: the one
    // it runs in for a template without a folder, as an absolute path with links resolved.
    kelvo_test::write_script(tools_ / "yt-dlp",
                             "ctl=\"" + ctl().string() + "\"\n"
                             "for a; do [ \"$prev\" = \"-o\" ] && dir=$(/usr/bin/dirname \"$a\"); prev=$a; done\n"
                             "[ \"$dir\" = . ] && dir=$(/bin/pwd -P)\n"
                             "if [ \"$1\" = \"-U\" ]; then\n"
                             "  echo update >> \"$ctl/updates\"\n"
                             "  [ -f \"$ctl/update.sh\" ] && . \"$ctl/update.sh\"\n"
                             "  exit 0\n"
                             "fi\n"
                             "n=0; [ -f \"$ctl/count\" ] && read -r n < \"$ctl/count\"\n"
                             "n=$((n + 1)); echo $n > \"$ctl/count\"\n"
                             "printf '%s\\0' \"$@\" > \"$ctl/args$n\"\n"
                             "/bin/pwd > \"$ctl/cwd$n\"\n"
                             "[ -f \"$ctl/run$n.sh\" ] && . \"$ctl/run$n.sh\"\n"
                             "exit 0\n");
    // ffprobe records the file it was asked about and finds no stream.
    kelvo_test::write_script(tools_ / "ffprobe", "for last; do :; done\necho \"$last\" >> \"" +
                                                     (ctl() / "probed").string() + "\"\n");
    kelvo_test::write_script(tools_ / "ffmpeg", "exit 1\n");
    kelvo_test::write_script(tools_ / "deno", "exit 0\n");
  }

  fs::path ctl() const { return test_home() / "ctl"; }
  void on_run(int n, const std::string& script) { kelvo_test::write_file(ctl() / ("run" + std::to_string(n) + ".sh"), script); }
  std::string runs() const { return kelvo_test::read_file(ctl() / "count"); }
  std::string last_error() const { return kelvo_test::read_file(tools_ / "letzter-fehler.txt"); }
  void run(const std::string& link, const std::string& key) { bridge::run_job(app_, window_, link, key); }
  std::shared_ptr<bridge::State> state() const { return app_.state<bridge::State>(); }

  shell::App app_ = kelvo_test::make_app();
  std::shared_ptr<kelvo_test::RecordingWindow> window_ = std::make_shared<kelvo_test::RecordingWindow>();
  fs::path tools_, output_;
};

inline Args split_nul(const std::string& text) {
  Args parts;
  std::size_t start = 0;
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

// The work folder a run was started in, as the program named it.
inline fs::path work_of_run(const fs::path& ctl, int n = 1) {
  std::string folder = kelvo_test::read_file(ctl / ("cwd" + std::to_string(n)));
  if (!folder.empty() && folder.back() == '\n') folder.pop_back();
  return folder;
}


}  // namespace job_fixture

using job_fixture::Job;

}  // namespace kelvo_test
