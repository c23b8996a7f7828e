// The real program closed while Debian's ffmpeg converts a download: the window closes
// with exit status 0, the converter and everything else the program started is gone,
// the unfinished "<name>.konvertiert.mp4" is removed and the downloaded file stays.
// The link goes in by keyboard, so no position on the page is assumed.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "support/own_display.h"
#include "support/program_process.h"
#include "support/tool_stand_ins.h"
#include "support/window_checks.h"
#include "support/x11_window.h"

namespace {

using kelvo_test::start_program;
using kelvo_test::wait_exit;

namespace fs = std::filesystem;
using kelvo_test::expect;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Kelvo Downloader";
std::string run(const std::string& command) { return kelvo_test::command_output(command); }

// Live processes (pid, parent, group, command line) read from /proc.
struct Process {
  long pid, parent, group;
  std::string command;
};

std::vector<Process> processes() {
  std::vector<Process> list;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = kelvo_test::read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) continue;
    if (state == 'Z' || state == 'X') continue;
    std::string command = kelvo_test::read_file(entry.path() / "cmdline");
    for (char& c : command)
      if (c == '\0') c = ' ';
    list.push_back({std::stol(name), parent, group, command});
  }
  return list;
}

// The program's own processes: its group (it and the web processes), and every process
// that runs from or on the test's folder (the tools and whatever they started).
std::vector<Process> ours(pid_t program, const fs::path& dir) {
  std::vector<Process> found;
  for (auto& p : processes())
    if (p.pid != getpid() && (p.group == program || p.command.find(dir.string()) != std::string::npos))
      found.push_back(p);
  return found;
}

// The screen's picture has content and stopped changing: the page is shown.
bool page_settled() {
  std::string last;
  int same = 0;
  return kelvo_test::eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        std::string now = run("import -window root png:- 2>/dev/null | identify -format '%# %k' - 2>/dev/null");
        bool painted = now.find(' ') != std::string::npos && std::atoi(now.c_str() + now.find(' ') + 1) > 16;
        same = painted && now == last ? same + 1 : 0;
        last = now;
        return same >= 2;
      },
      std::chrono::seconds(120));
}

struct Paths {
  fs::path dir, tools, videos, clip, download, temporary;
};

bool prepare(const Paths& p) {
  for (const auto& folder : {p.tools, p.videos, p.dir / "config", p.dir / "cache"}) fs::create_directories(folder);
  kelvo_test::write_file(p.dir / "config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + p.dir.string() + "/Videos\"\n");
  // MPEG-4 Part 2 in AVI: quick to make, and to be converted to H.264 at full length.
  run("/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=1280x720:rate=25 -t 24 "
      "-c:v mpeg4 -q:v 8 '" + p.clip.string() + "' </dev/null 2>&1");
  if (!fs::exists(p.clip)) return false;
  // Copies, never links: a write through a link would replace the system's tool.
  fs::copy_file("/usr/bin/ffmpeg", p.tools / "ffmpeg");
  fs::copy_file("/usr/bin/ffprobe", p.tools / "ffprobe");
  kelvo_test::write_script(p.tools / "deno", "exit 0\n");
  kelvo_test::write_script(p.tools / "yt-dlp", "echo 'TITLE Langer Clip'\n/bin/cp '" + p.clip.string() + "' '" +
                                                   p.download.string() + "'\necho 'FILE " + p.download.string() +
                                                   "'\n");
  return true;
}

void close_during_conversion(const Paths& p, pid_t program) {
  bool shown = kelvo_test::eventually(
      [&] {
        return run("xwininfo -name '" + std::string(kTitle) + "' 2>/dev/null").find("IsViewable") != std::string::npos ||
               kelvo_test::process_ended(program);
      },
      std::chrono::seconds(180));
  if (!expect(shown && !kelvo_test::process_ended(program), "window shown") ||
      !expect(page_settled(), "downloader page shown"))
    return;

  // Focus the window, step into the link field (the page's first control) and press Enter.
  run("xdotool windowfocus $(xdotool search --name '^" + std::string(kTitle) + "$' | tail -1) && sleep 0.3 && "
      "xdotool key Tab && xdotool type --delay 5 'https://video.example/watch?v=lang' && xdotool key Return");

  long converter = 0;
  bool converting = kelvo_test::eventually(
      [&] {
        for (const auto& process : processes())
          if (process.parent == program && process.command.starts_with((p.tools / "ffmpeg").string()))
            converter = process.pid;
        return converter != 0 && fs::exists(p.temporary);
      },
      std::chrono::seconds(120));
  if (!expect(converting, "ffmpeg converts the download into " + p.temporary.filename().string())) {
    run("import -window root '" + std::string(KELVO_BINARY_DIR) + "/close-mid-job-failed.png'");
    return;
  }

  expect(kelvo_test::close_window(kTitle), "close request sent while converting");
  int status = wait_exit(program, 60);
  expect(status == 0, "exit status 0 (" + std::to_string(status) + ")");
  expect(kelvo_test::process_ended(converter), "ffmpeg has ended with the program");
  auto left = ours(program, p.dir);
  bool tools_gone = true;
  for (const auto& process : left) tools_gone = tools_gone && process.command.find(p.dir.string()) == std::string::npos;
  expect(tools_gone, "nothing runs from the tools folder");
  // The web processes leave once their connection to the program is gone.
  bool none = kelvo_test::eventually([&] { return (left = ours(program, p.dir)).empty(); }, std::chrono::seconds(20));
  if (!expect(none, "no process of the program remains"))
    for (const auto& process : left) std::printf("  left: %ld %s\n", process.pid, process.command.c_str());
  expect(!fs::exists(p.temporary), "the unfinished conversion is removed");
  std::error_code error;
  expect(fs::file_size(p.download, error) == fs::file_size(p.clip) && !error, "the downloaded file stays whole");
}

}  // namespace

int main() {
  const char* program = getenv("KELVO_PROGRAM");
  if (!program) {
    std::printf("FAIL: needs KELVO_PROGRAM\n");
    return 1;
  }
  kelvo_test::OwnDisplay display;
  if (!expect(display.ok(), "an X server of its own (" + display.name() + ")")) return 1;
  kelvo_test::TempDir dir;
  Paths p;
  p.dir = dir.path();
  p.tools = p.dir / "data/Kelvo Downloader";
  p.videos = p.dir / "Videos/Kelvo Downloader";
  p.clip = p.dir / "clip.avi";
  p.download = p.videos / "Langer Clip.avi";
  p.temporary = p.videos / "Langer Clip.konvertiert.mp4";
  if (expect(prepare(p), "tools and a long MPEG-4 clip prepared")) {
    expect(display.answers(), "the X server answers");
    // Without any session bus GLib would autolaunch one, with an accessibility bus, and
    // both outlive every program by design; a bus that is not there starts nothing.
    pid_t pid = start_program({program}, p.dir, "unix:path=" + (p.dir / "no-bus").string());
    close_during_conversion(p, pid);
    if (kelvo_test::window_check_failures() > 0) expect(display.answers(), "the X server still answers");
    if (waitpid(pid, nullptr, WNOHANG) == 0) kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    for (const auto& process : ours(pid, p.dir)) kill(static_cast<pid_t>(process.pid), SIGKILL);
  }
  return kelvo_test::window_checks_status();
}
