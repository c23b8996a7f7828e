// The real program ended mid-job in every way it can end: its window closed, SIGTERM,
// SIGINT, SIGHUP, or its X server gone, while Debian's ffmpeg converts a download or
// while a stand-in yt-dlp downloads. Each ends with its usual status, and with it ends
// everything the program started. The stand-in writes into its work folder as yt-dlp does;
// afterwards a finished download is in the videos folder itself, and the unfinished
// "<name>.konvertiert.mp4", an unfinished download and the work folder are gone. The link
// goes in by keyboard, so no position on the page is assumed.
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
#include "support/shard.h"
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
  fs::path dir, tools, videos, clip, temporary, downloader_pid;
};

enum class Phase { converting, downloading };
enum class Ending { close_window, signal, display_lost };

struct Case {
  const char* name;
  Phase phase;
  Ending ending;
  int signal;  // for Ending::signal
  int status;  // the program's exit status (128 + signal when a signal ended it)
};

const Case kCases[] = {
    {"window closed while converting", Phase::converting, Ending::close_window, 0, 0},
    {"SIGTERM while converting", Phase::converting, Ending::signal, SIGTERM, 128 + SIGTERM},
    {"SIGINT while downloading", Phase::downloading, Ending::signal, SIGINT, 128 + SIGINT},
    {"window closed while downloading", Phase::downloading, Ending::close_window, 0, 0},
    {"SIGHUP while converting", Phase::converting, Ending::signal, SIGHUP, 128 + SIGHUP},
    {"SIGQUIT while converting", Phase::converting, Ending::signal, SIGQUIT, 128 + SIGQUIT},
    // GDK's own status for a lost display.
    {"X server gone while converting", Phase::converting, Ending::display_lost, 0, 1},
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
  return true;
}

// The stand-in yt-dlp writes where the real one does, into the folder of its "-o" template:
// either it hands over the clip at once, or it finishes a first video and then downloads the
// second for two minutes in short sleeps, so nothing of it outlives a test that died for long.
void set_downloader(const Paths& p, Phase phase) {
  std::error_code ignored;
  fs::remove_all(p.videos, ignored);
  fs::create_directories(p.videos);
  fs::remove(p.downloader_pid, ignored);
  const std::string folder = "for a; do [ \"$prev\" = \"-o\" ] && dir=$(/usr/bin/dirname \"$a\"); prev=$a; done\n";
  auto hand_over = [&](const std::string& name) {
    return "/bin/cp '" + p.clip.string() + "' \"$dir/" + name + "\"\necho \"FILE $dir/" + name + "\"\n";
  };
  if (phase == Phase::converting)
    kelvo_test::write_script(p.tools / "yt-dlp", folder + "echo 'TITLE Langer Clip'\n" + hand_over("Langer Clip.avi"));
  else
    kelvo_test::write_script(p.tools / "yt-dlp", folder + "echo 'TITLE Vorspann'\n" + hand_over("Vorspann.avi") +
                                                     "echo 'TITLE Langer Clip'\necho $$ > '" +
                                                     p.downloader_pid.string() +
                                                     "'\ni=0\nwhile [ $i -lt 600 ]; do echo $i >> \"$dir/Langer Clip.avi.part\"; "
                                                     "/bin/sleep 0.2; i=$((i + 1)); done\n");
}

// Whether a work folder in videos holds an entry of that name.
bool in_a_work_folder(const Paths& p, const std::string& name) {
  std::error_code error;
  for (fs::directory_iterator it(p.videos, error), end; !error && it != end; it.increment(error))
    if (it->path().filename().string().starts_with("wird-geladen-") && fs::exists(it->path() / name)) return true;
  return false;
}

// The pid of the program's running converter; 0 while there is none.
long converter_of(pid_t program, const Paths& p) {
  for (const auto& process : processes())
    if (process.parent == program && process.command.starts_with((p.tools / "ffmpeg").string())) return process.pid;
  return 0;
}

bool group_alive(long group) {
  for (const auto& process : processes())
    if (process.group == group) return true;
  return false;
}

// Runs one case on an X server of its own; every process it started is gone afterwards.
void run_case(const Paths& p, const Case& c, const char* program) {
  std::printf("-- %s\n", c.name);
  kelvo_test::OwnDisplay display;
  if (!expect(display.ok() && display.answers(), "an X server of its own (" + display.name() + ")")) return;
  set_downloader(p, c.phase);
  // Without any session bus GLib would autolaunch one, with an accessibility bus, and
  // both outlive every program by design; a bus that is not there starts nothing.
  pid_t pid = start_program({program}, p.dir, "unix:path=" + (p.dir / "no-bus").string());
  [&] {
    bool shown = kelvo_test::eventually(
        [&] {
          return run("xwininfo -name '" + std::string(kTitle) + "' 2>/dev/null").find("IsViewable") !=
                     std::string::npos ||
                 kelvo_test::process_ended(pid);
        },
        std::chrono::seconds(180));
    if (!expect(shown && !kelvo_test::process_ended(pid), "window shown") ||
        !expect(page_settled(), "downloader page shown"))
      return;

    // Focus the window, step into the link field (the page's first control) and press Enter.
    run("xdotool windowfocus $(xdotool search --name '^" + std::string(kTitle) + "$' | tail -1) && sleep 0.3 && "
        "xdotool key Tab && xdotool type --delay 5 'https://video.example/watch?v=lang' && xdotool key Return");

    long converter = 0, downloader = 0;
    bool busy = kelvo_test::eventually(
        [&] {
          if (c.phase == Phase::converting)
            return (converter = converter_of(pid, p)) != 0 && in_a_work_folder(p, p.temporary.filename());
          downloader = std::atol(kelvo_test::read_file(p.downloader_pid).c_str());
          return downloader > 0 && !kelvo_test::process_ended(downloader);
        },
        std::chrono::seconds(120));
    if (!expect(busy, c.phase == Phase::converting
                          ? "ffmpeg converts the download into " + p.temporary.filename().string() +
                                " in the work folder"
                          : std::string("the stand-in yt-dlp downloads"))) {
      run("import -window root '" + std::string(KELVO_BINARY_DIR) + "/close-mid-job-failed.png'");
      return;
    }

    if (c.ending == Ending::close_window)
      expect(kelvo_test::close_window(kTitle), "close request sent");
    else if (c.ending == Ending::signal)
      expect(kill(pid, c.signal) == 0, "signal " + std::to_string(c.signal) + " sent");
    else
      display.end_server();
    int status = wait_exit(pid, 60);
    expect(status == c.status, "exit status " + std::to_string(c.status) + " (" + std::to_string(status) + ")");
    // The finished download is in the videos folder itself, whole; the unfinished
    // conversion, the unfinished download and the work folder are gone.
    const std::string kept = c.phase == Phase::converting ? "Langer Clip.avi" : "Vorspann.avi";
    if (c.phase == Phase::converting)
      expect(kelvo_test::process_ended(converter), "ffmpeg has ended with the program");
    else
      expect(!group_alive(downloader), "the stand-in yt-dlp and all it started have ended");
    auto listing = kelvo_test::folder_listing(p.videos);
    std::string listed;
    for (const auto& name : listing) listed += " '" + name + "'";
    expect(listing == std::vector<std::string>{kept}, "only '" + kept + "' is in the videos folder (" + listed + " )");
    std::error_code error;
    expect(fs::file_size(p.videos / kept, error) == fs::file_size(p.clip) && !error, "the downloaded file is whole");
    auto left = ours(pid, p.dir);
    bool tools_gone = true;
    for (const auto& process : left)
      tools_gone = tools_gone && process.command.find(p.dir.string()) == std::string::npos;
    expect(tools_gone, "nothing runs from the tools folder");
    // The web processes leave once their connection to the program is gone.
    bool none = kelvo_test::eventually([&] { return (left = ours(pid, p.dir)).empty(); }, std::chrono::seconds(20));
    if (!expect(none, "no process of the program remains"))
      for (const auto& process : left) std::printf("  left: %ld %s\n", process.pid, process.command.c_str());
  }();
  if (waitpid(pid, nullptr, WNOHANG) == 0) kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (const auto& process : ours(pid, p.dir)) kill(static_cast<pid_t>(process.pid), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  const kelvo_test::Shard shard(argc, argv);
  const char* program = getenv("KELVO_PROGRAM");
  if (!program) {
    std::printf("FAIL: needs KELVO_PROGRAM\n");
    return 1;
  }
  kelvo_test::TempDir dir;
  Paths p;
  p.dir = dir.path();
  p.tools = p.dir / "data/Kelvo Downloader";
  p.videos = p.dir / "Videos/Kelvo Downloader";
  p.clip = p.dir / "clip.avi";
  p.temporary = p.videos / "Langer Clip.konvertiert.mp4";
  p.downloader_pid = p.dir / "yt-dlp.pid";
  int taken = 0;
  if (expect(shard.valid(), "the cases to run are named") && expect(prepare(p), "tools and a long MPEG-4 clip prepared"))
    for (std::size_t k = 0; k < std::size(kCases); ++k) {
      if (!shard.takes(k)) continue;
      run_case(p, kCases[k], program);
      ++taken;
    }
  expect(taken > 0, "a case ran");
  return kelvo_test::window_checks_status();
}
