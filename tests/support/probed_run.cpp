#include "support/probed_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/command_output.h"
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

bool enter_link(const ProbedRun& r, const std::string& link) {
  PageState page = ask_page(r, kReportSignal);
  if (!page["url"].shown || page["url"].disabled) {
    std::printf("  link field not ready: page %s, field shown %d, disabled %d\n", page.url.c_str(), page["url"].shown,
                page["url"].disabled);
    return false;
  }
  click(r, page["url"].box);
  // Keys typed before the field has the focus would go elsewhere.
  bool focused = eventually([&] { return ask_page(r, kReportSignal)["url"].focused; }, 30s);
  bool typed = false;
  for (int attempt = 0; focused && !typed && attempt < 3; ++attempt) {
    run("xdotool key --clearmodifiers ctrl+a BackSpace");
    run("xdotool type --delay 5 '" + link + "'");
    typed = eventually(
        [&] {
          page = ask_page(r, kReportSignal);
          return page["url"].value == link;
        },
        10s);
  }
  if (!typed) std::printf("  focused %d, the field holds \"%s\"\n", focused, page["url"].value.c_str());
  return typed && ask_page(r, kQuietSignal).quiet;
}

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
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stol(pid) == getpid()) continue;
    const std::string command = read_file(entry.path() / "cmdline");
    if (command.find(r.tools.string()) != std::string::npos && command.find(name) != std::string::npos &&
        !process_ended(std::stol(pid)))
      return true;
  }
  return false;
}

std::chrono::milliseconds end_budget() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (load <= processors) return 2000ms;
  std::printf("  load average %.1f on %ld processors: 6 s allowed instead of 2 s\n", load, processors);
  return 6000ms;
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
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
  if (waitpid(r.program, nullptr, WNOHANG) == 0) {
    expect(close_window("Kelvo Downloader"), "close request sent");
    expect(wait_exit(r.program, 60) == 0, "the program ends when its window is closed");
  }
  kill(-r.program, SIGKILL);
  waitpid(r.program, nullptr, WNOHANG);
}

void install_real_tools(const fs::path& tools) {
  fs::create_directories(tools);
  for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe"}) fs::copy_file(std::string("/usr/bin/") + tool, tools / tool);
  std::ofstream(tools / "deno") << "#!/bin/sh\nexit 0\n";
  fs::permissions(tools / "deno", fs::perms::owner_all);
}

httplib::Server::Handler throttled(const std::function<bool()>& stopping, const std::string* bytes,
                                   std::atomic<long>* sent) {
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

std::chrono::seconds load_budget(std::chrono::seconds quiet) {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  const double processors = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
  const double factor = processors > 0 && load > processors ? load / processors : 1.0;
  return std::chrono::seconds(static_cast<long>(std::ceil(static_cast<double>(quiet.count()) * factor)));
}

}  // namespace kelvo_test
