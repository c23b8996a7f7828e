#pragma once
// A window test's run of the real program with the page probe (support/page_probe.h):
// asking the page, clicking where it says its parts are, typing a link as a user would,
// and the real tools in the program's tools folder.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <httplib.h>

#include "support/page_probe.h"

namespace kelvo_test {

struct ProbedRun {
  std::filesystem::path dir, tools, output;
  std::string state_file;
  pid_t program = -1;
  int origin_x = 0, origin_y = 0;  // the window's place on the screen
};

// Clicks at a point of the window (mouse moved there first, as a user would).
void click(const ProbedRun& r, const Rect& box);

// Asks the probe for one report (kReportSignal) or for a last one before it falls silent
// (kQuietSignal), and waits for it.
PageState ask_page(const ProbedRun& r, int signal);

// Types a link into the field, as a user would, waits until the field holds it, and lets
// the probe fall silent.
bool enter_link(const ProbedRun& r, const std::string& link);

// Waits for the window under the window manager and the downloader page in it; sets the
// window's place.
bool downloader_shown(ProbedRun& r);

// Whether a tool of the run's tools folder runs: a live process whose command line names
// that folder and the tool (the program starts each tool in a process group of its own).
bool tool_runs(const ProbedRun& r, const std::string& name);

// What a person waits at most for the window to show a job's end: 2 s, stretched while
// the machine has more runnable work than processors (support/patience.h).
std::chrono::milliseconds end_budget();

std::string seconds(std::chrono::steady_clock::duration d);

// The run's folders below dir, as the program started by run_program finds them: the tools
// folder with the real tools (install_real_tools) and the empty videos folder.
void prepare_run(ProbedRun& r, const std::filesystem::path& dir);

// Bytes of a real H.264/AAC clip of about 2.5 MB (nothing to convert) made by Debian's
// ffmpeg in the run's folder, and those bytes repeated to 40 MB (minutes at 300 KB/s).
struct Clips {
  std::string clip, long_clip;
};
Clips make_clips(const ProbedRun& r);

// Starts the program as a window test's probed child (see kProbedProgramArgument) on a
// session bus that is not there, runs road, then closes the window and checks that the
// program ends.
void run_program(ProbedRun& r, const char* selectors, const std::function<void()>& road);

// run_program on an X server of its own under a window manager, once the run's clips are
// ready; the window test's exit status.
int run_on_own_display(ProbedRun& r, const char* selectors, bool clips_ready, const std::function<void()>& road);

// Copies of Debian's yt-dlp, ffmpeg and ffprobe and a Deno stand-in in the tools folder
// (copies, never links: the program makes its tools executable in place).
void install_real_tools(const std::filesystem::path& tools);

// A handler that serves bytes at about 300 KB/s, as a slow line would, counting what it sent.
httplib::Server::Handler throttled(const std::function<bool()>& stopping, const std::string* bytes,
                                   std::atomic<long>* sent);

}  // namespace kelvo_test
