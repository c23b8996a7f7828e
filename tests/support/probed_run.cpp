/*
 * Drives the real program like a user, in a child process on a private X server. It types and
 * clicks with xdotool at the boxes the page probe reports, and finds the window's position with
 * xwininfo. ProbedRun carries what the steps share: folders, state file, program pid and window
 * origin. A test calls prepare_run, then run_on_own_display, which starts the program and runs the
 * test's road callback. The road should call downloader_shown before any click, because that sets
 * the origin. Afterwards run_program closes the window and kills the process group. Helpers also
 * make media clips and a slow HTTP handler.
 */
#include "support/probed_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/command_output.h"
#include "support/own_display.h"
#include "support/patience.h"
#include "support/program_process.h"
#include "support/tool_stand_ins.h"
#include "support/window_checks.h"
#include "support/x11_window.h"

namespace kelvo_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
std::string run(const std::string& command) { return command_output(command); }
}  // namespace

void click(const ProbedRun& r, const Rect& box) { click_centre(r.origin_x, r.origin_y, box); }

PageState ask_page(const ProbedRun& r, int signal) { return ask_page(r.program, r.state_file, signal); }

namespace {

// A fresh report is asked for each time, so the value is never older than the signal.
std::string field_value(const ProbedRun& r) { return ask_page(r, kReportSignal)["url"].value; }

// Waits while the link field fills towards wanted: until it holds it, holds something
// else, or has not changed for a while (a key lost). Keys typed on a loaded machine may
// arrive seconds late, and keys typed again meanwhile would arrive twice.
std::string field_fills(const ProbedRun& r, const std::string& wanted) {
  std::string value = field_value(r);
  for (;;) {
    if (value == wanted || !wanted.starts_with(value)) return value;
    const std::string before = value;
    // Gives up when the value stays the same for 10 s, which suggests a key was lost.
    if (!eventually([&] { return (value = field_value(r)) != before; }, 10s)) return value;
  }
}

}  // namespace

// Succeeds only when the field holds exactly link and the probe has then gone quiet.
bool enter_link(const ProbedRun& r, const std::string& link) {
  PageState page = ask_page(r, kReportSignal);
  if (!page["url"].shown || page["url"].disabled) {
    std::printf("  link field not ready: page %s, field shown %d, disabled %d\n", page.url.c_str(), page["url"].shown,
                page["url"].disabled);
    return false;
  }
  click(r, page["url"].box);
  // Keys typed before the field has the focus would go elsewhere.
  bool focused = eventually(
      [&] {
        page = ask_page(r, kReportSignal);
        return page["url"].focused;
      },
      30s);
  std::string value = page["url"].value;
  // What the field lacks is typed; what it holds wrongly is cleared first.
  for (int round = 0; focused && value != link && round < 6; ++round) {
    if (!link.starts_with(value)) {
      // --clearmodifiers releases held modifiers so that ctrl+a selects the whole field before
      // BackSpace removes it.
      run("xdotool key --clearmodifiers ctrl+a BackSpace");
      eventually([&] { return (value = field_value(r)).empty(); }, 10s);
      continue;
    }
    // Only the missing suffix is typed, so keys that arrived late are not typed twice.
    run("xdotool type --delay 5 '" + link.substr(value.size()) + "'");
    value = field_fills(r, link);
  }
  if (value != link) std::printf("  focused %d, the field holds \"%s\"\n", focused, value.c_str());
  // Going quiet here keeps the probe from waking the page during the test's later checks.
  return value == link && ask_page(r, kQuietSignal).quiet;
}

// Waits up to 90 s for the window to be viewable, records its screen origin, then waits up to 90 s
// for a report showing the downloader page with its link field shown.
bool downloader_shown(ProbedRun& r) {
  std::string info;
  bool shown = eventually(
      [&] {
        info = run("xwininfo -name 'Kelvo Downloader' 2>/dev/null");
        return info.find("IsViewable") != std::string::npos;
      },
      90s);
  if (!shown) return false;
  r.origin_x = xwininfo_field(info, "Absolute upper-left X");
  r.origin_y = xwininfo_field(info, "Absolute upper-left Y");
  return eventually(
      [&] {
        PageState s = read_page_state(r.state_file);
        return s.valid && s.url.find("/kelvo-downloader/index.html") != std::string::npos && s["url"].shown;
      },
      90s);
}

bool tool_runs(const ProbedRun& r, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Skips /proc entries that are not processes, and the test process itself.
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stol(pid) == getpid()) continue;
    const std::string command = read_file(entry.path() / "cmdline");
    // Only a process whose command line names the run's tools folder and the tool, and that has
    // not ended, counts.
    if (command.find(r.tools.string()) != std::string::npos && command.find(name) != std::string::npos &&
        !process_ended(std::stol(pid)))
      return true;
  }
  return false;
}

std::chrono::milliseconds end_budget() {
  // On a machine with load factor 3 this gives 6 s, and the line below is printed.
  const auto budget = patient(2000ms);
  if (budget > 2000ms) std::printf("  the machine is loaded: %s allowed instead of 2 s\n", seconds(budget).c_str());
  return budget;
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  // For example, 1500 ms gives "1.50 s".
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
  return text;
}

void prepare_run(ProbedRun& r, const fs::path& dir) {
  r.dir = dir;
  r.tools = r.dir / "data/Kelvo Downloader";
  r.output = r.dir / "Videos/Kelvo Downloader";
  r.state_file = (r.dir / "page-state.json").string();
  fs::create_directories(r.output);
  install_real_tools(r.tools);
}

Clips make_clips(const ProbedRun& r) {
  const fs::path clip = r.dir / "clip.mp4";
  // A 4-second 640×360 test picture with a 440 Hz tone, encoded to H.264 and AAC.
  run("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25 "
      "-f lavfi -i sine=frequency=440 -t 4 -c:v libx264 -preset ultrafast -b:v 4M -pix_fmt yuv420p -c:a aac "
      "-shortest -movflags +faststart '" + clip.string() + "' </dev/null 2>&1");
  Clips clips{read_file(clip), {}};
  while (!clips.clip.empty() && clips.long_clip.size() < 40u * 1000 * 1000) clips.long_clip += clips.clip;
  return clips;
}

void run_program(ProbedRun& r, const char* selectors, const std::function<void()>& road) {
  // A bus that is not there: nothing is autolaunched that would outlive the test.
  r.program = start_program({fs::read_symlink("/proc/self/exe").string(), kProbedProgramArgument, r.state_file,
                             selectors},
                            r.dir, "unix:path=" + (r.dir / "no-bus").string());
  road();
  // WNOHANG returning 0 means the program is still running, so it is asked to close.
  if (waitpid(r.program, nullptr, WNOHANG) == 0) {
    expect(close_window("Kelvo Downloader"), "close request sent");
    expect(wait_exit(r.program, 60) == 0, "the program ends when its window is closed");
  }
  // The negative pid signals the whole process group whose id is the program's pid.
  kill(-r.program, SIGKILL);
  waitpid(r.program, nullptr, WNOHANG);
}

void install_real_tools(const fs::path& tools) {
  fs::create_directories(tools);
  for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe"}) fs::copy_file(std::string("/usr/bin/") + tool, tools / tool);
  // deno is a script that only exits 0; the other three tools are copies of the system binaries.
  std::ofstream(tools / "deno") << "#!/bin/sh\nexit 0\n";
  fs::permissions(tools / "deno", fs::perms::owner_all);
}

httplib::Server::Handler throttled(const std::function<bool()>& stopping, const std::string* bytes,
                                   std::atomic<long>* sent) {
  // Sends at most 15000 bytes every 50 ms, about 300 kB/s, so a 40 MB clip takes about 133 s. It
  // stops when stopping() turns true or a write fails, and adds each chunk to sent when sent is
  // given.
  return [stopping, bytes, sent](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(bytes->size(), "video/mp4",
                             [stopping, bytes, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (stopping()) return false;
                               const size_t n = std::min<size_t>(length, 15000);
                               if (!sink.write(bytes->data() + offset, n)) return false;
                               if (sent) *sent += static_cast<long>(n);
                               std::this_thread::sleep_for(50ms);
                               return true;
                             });
  };
}

// The program runs only when the X server, the clip and a window manager are all ready. The result
// is the accumulated window-check status.
int run_on_own_display(ProbedRun& r, const char* selectors, bool clips_ready, const std::function<void()>& road) {
  OwnDisplay display;
  if (expect(display.ok() && clips_ready, "private X server and clip ready")) {
    WindowManager manager;
    if (expect(manager.ok(), "window manager running")) run_program(r, selectors, road);
  }
  return window_checks_status();
}

}  // namespace kelvo_test
