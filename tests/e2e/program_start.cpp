// The real program: it starts with or without arguments, shows its window
// "Kelvo Downloader" at 1440 x 900 on the downloader page, ends with status 0 when
// the window is closed, and without a display ends with the start-up message.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "support/command_output.h"
#include "support/own_display.h"
#include "support/patience.h"
#include "support/program_process.h"
#include "support/x11_window.h"

namespace {

using kelvo_test::start_program;
using kelvo_test::wait_exit;

int failures = 0;

void expect(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string run(const std::string& command) { return kelvo_test::command_output(command); }

pid_t start(const std::string& program, const std::string& home, bool with_args) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // the web processes join this group, so the test can end them all
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    if (with_args)
      execl(program.c_str(), program.c_str(), "--help", "https://example.com/", nullptr);
    else
      execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

// A busy machine may take long for any step (longer still under load); a fault still ends
// the wait in time.
constexpr auto kPatience = std::chrono::seconds(120);

// The window's geometry line from xwininfo, once the window is mapped.
std::string wait_for_window(pid_t pid) {
  for (kelvo_test::Patience patience(kPatience); !patience.over();) {
    std::string info = run("xwininfo -name 'Kelvo Downloader' 2>/dev/null");
    if (info.find("IsViewable") != std::string::npos) return info;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return "exited";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

}  // namespace

int main() {
  const char* program = getenv("KELVO_PROGRAM");
  if (!program) {
    std::printf("FAIL: needs KELVO_PROGRAM\n");
    return 1;
  }
  // Window tests beside this one show windows of the same title: close requests, window
  // look-ups and screenshots here meet only this program's window.
  kelvo_test::OwnDisplay display;
  expect(display.ok(), "private X server started (display " + display.name() + ")");
  if (!display.ok()) return 1;
  char dir[] = "/tmp/kelvo-program-XXXXXX";
  if (!mkdtemp(dir)) return 1;

  for (bool with_args : {false, true}) {
    pid_t pid = start(program, dir, with_args);
    std::string info = wait_for_window(pid);
    std::string label = with_args ? " (with arguments)" : "";
    expect(!info.empty() && info != "exited", "window shown" + label);
    expect(kelvo_test::xwininfo_field(info, "Width") == 1440 && kelvo_test::xwininfo_field(info, "Height") == 900,
           "restored inner size 1440 x 900" + label);
    if (!with_args) {
      // The page paints when it is ready; keep the last picture in the build folder.
      // Only what no font or layout can move is looked at: the title bar's gradient at the
      // window's top-left corner, and #1C1C1E as the colour most of the window has.
      std::string shot = std::string(KELVO_BINARY_DIR) + "/program-window.png";
      std::string crop = "1440x900+" + std::to_string(kelvo_test::xwininfo_field(info, "Absolute upper-left X")) + "+" +
                         std::to_string(kelvo_test::xwininfo_field(info, "Absolute upper-left Y"));
      std::string pixels;
      for (kelvo_test::Patience patience(kPatience); pixels != "2A2A2D 1C1C1E" && !patience.over();) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pixels = run("import -window root '" + shot + "' && convert '" + shot + "' -crop " + crop +
                     " +repage -format '%[hex:p{2,2}]' info:");
        if (pixels != "2A2A2D") continue;
        std::string counts = run("convert '" + shot + "' -crop " + crop +
                                 " +repage -format %c histogram:info:- | sort -rn | head -n 1");
        std::smatch most;
        pixels += " " + (std::regex_search(counts, most, std::regex("#([0-9A-F]{6})")) ? most[1].str() : "");
      }
      std::printf("screenshot: %s (corner, most: %s)\n", shot.c_str(), pixels.c_str());
      // The start page hands over to the downloader page: its title bar at the top,
      // #1C1C1E around its content.
      expect(pixels == "2A2A2D 1C1C1E", "downloader page shown on #1C1C1E");
      expect(kelvo_test::close_window("Kelvo Downloader"), "close request sent");
      int status = wait_exit(pid, 60);
      expect(status == 0, "exit status 0 after the window is closed (" + std::to_string(status) + ")");
    }
    kill(-pid, SIGKILL);  // whatever is left of the program's process group
    waitpid(pid, nullptr, 0);
  }

  std::string text = run(std::string("env -u DISPLAY -u WAYLAND_DISPLAY HOME=") + dir + " '" + program +
                         "' 2>&1; echo \"status=$?\"");
  expect(text.find("Kelvo App konnte nicht gestartet werden: ") != std::string::npos,
         "start-up failure names the program");
  expect(text.find("status=0") == std::string::npos, "start-up failure is not a normal exit");
  run(std::string("rm -rf '") + dir + "'");
  return failures == 0 ? 0 : 1;
}
