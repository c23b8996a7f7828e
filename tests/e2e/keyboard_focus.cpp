// A keyboard user never loses the focus: under a window manager, from a click on plain
// text, Tab walks the page's controls and, past the last one, wraps back to the first;
// Shift+Tab wraps the other way. Long runs of presses in either direction always end on a
// control. The same holds once a job has added a row with its own button. The page is
// asked where the focus is only after the keys were pressed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/own_display.h"
#include "support/page_probe.h"
#include "support/program_process.h"
#include "support/tool_stand_ins.h"
#include "support/window_checks.h"
#include "support/x11_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo_test::expect;
using kelvo_test::PageElement;
using kelvo_test::PageState;

std::string run(const std::string& command) { return kelvo_test::command_output(command); }

// "plain" is text to click on.
const char* kSelectors = R"json({"url": "#url", "plain": ".hero h1", "row": "#list .it"})json";

struct Run {
  fs::path dir, state_file;
  pid_t program = -1;
  int origin_x = 0, origin_y = 0;  // the window's place on the screen
};

PageState ask_page(const Run& r, int signal = kelvo_test::kReportSignal) {
  return kelvo_test::ask_page(r.program, r.state_file, signal);
}

// The focused control, told apart from the others by its place; "" when none has the focus.
// A press that wraps round is finished by the program after the page got the key: a few
// reports are allowed for it, and for a focus that is still on `previous`.
std::string focused_control(const Run& r, const std::string& previous = "") {
  std::string control;
  kelvo_test::eventually(
      [&] {
        const PageElement focus = ask_page(r).active;
        control = focus.found ? std::to_string(focus.box.x) + "," + std::to_string(focus.box.y) + " \"" +
                                    focus.text.substr(0, 24) + "\""
                              : "";
        return !control.empty() && control != previous;
      },
      5s);
  return control;
}

std::string repeated(const std::string& key, int times) {
  std::string keys;
  for (int i = 0; i < times; ++i) keys += key + " ";
  return keys;
}

// Presses the key and waits until the page has received every press; keys that never
// reach the page are what this test looks for, so after a while it goes on without them.
void press(const Run& r, const std::string& key, int times = 1) {
  const int before = ask_page(r).tab_presses;
  run("xdotool key --delay 40 " + repeated(key, times));
  kelvo_test::eventually([&] { return ask_page(r).tab_presses >= before + times; }, 6s);
}

// Clicks on plain text, which takes the focus from any control, then presses the key.
void from_plain_click(const Run& r, const std::string& key, int times) {
  kelvo_test::click_centre(r.origin_x, r.origin_y, ask_page(r)["plain"].box);
  kelvo_test::eventually([&] { return !ask_page(r).active.found; }, 5s);
  press(r, key, times);
}

void check_focus(const Run& r, const std::string& when) {
  // Long runs in both directions end on a control, whatever the number of controls.
  const struct {
    const char* key;
    int times;
  } runs[] = {{"Tab", 12}, {"Tab", 25}, {"shift+Tab", 1}, {"shift+Tab", 12}};
  for (const auto& keys : runs) {
    from_plain_click(r, keys.key, keys.times);
    const std::string control = focused_control(r);
    expect(!control.empty(), when + ": " + std::to_string(keys.times) + " x " + keys.key + " ends on a control (" +
                                 control + ")");
  }

  // One press at a time: every press lands on a control, and the walk comes round to
  // where it began.
  from_plain_click(r, "Tab", 1);
  std::vector<std::string> walk{focused_control(r)};
  if (!expect(!walk[0].empty() && ask_page(r)["url"].focused, when + ": the first Tab reaches the link field"))
    return;
  for (int presses = 1; presses < 16; ++presses) {
    press(r, "Tab");
    walk.push_back(focused_control(r, walk.back()));
    if (walk.back().empty() || walk.back() == walk[0]) break;
  }
  const std::string last = walk.size() >= 2 ? walk[walk.size() - 2] : "";
  if (!expect(walk.back() == walk[0] && walk.size() >= 10,
              when + ": Tab past the last control wraps to the link field after " + std::to_string(walk.size() - 1) +
                  " presses (then " + walk.back() + ")"))
    return;
  press(r, "shift+Tab");
  const std::string back = focused_control(r, walk.back());
  expect(back == last, when + ": Shift+Tab from the link field wraps to the last control " + last + " (" + back + ")");
}

// The stand-in yt-dlp puts a small real H.264 clip where the "-o" template points.
void write_downloader(const fs::path& tools, const fs::path& clip) {
  kelvo_test::write_script(tools / "yt-dlp",
                           "for a; do [ \"$prev\" = \"-o\" ] && dir=$(/usr/bin/dirname \"$a\"); prev=$a; done\n"
                           "/bin/cp '" + clip.string() + "' \"$dir/Clip.mp4\"\n"
                           "printf 'FILE %s\\n' \"$dir/Clip.mp4\"\n");
}

void road(Run& r, const fs::path& output) {
  std::string info;
  const bool shown = kelvo_test::eventually(
      [&] {
        info = run("xwininfo -name 'Kelvo Downloader' 2>/dev/null");
        return info.find("IsViewable") != std::string::npos;
      },
      90s);
  if (!expect(shown, "window shown under the window manager")) return;
  r.origin_x = kelvo_test::xwininfo_field(info, "Absolute upper-left X");
  r.origin_y = kelvo_test::xwininfo_field(info, "Absolute upper-left Y");
  const bool ready = kelvo_test::eventually(
      [&] {
        const PageState s = kelvo_test::read_page_state(r.state_file);
        return s.valid && s.url.find("/kelvo-downloader/index.html") != std::string::npos && s["url"].shown &&
               s["plain"].shown;
      },
      90s);
  if (!expect(ready, "downloader page shown")) return;
  // From here on the page speaks only when asked.
  expect(ask_page(r, kelvo_test::kQuietSignal).quiet, "probe silent");

  check_focus(r, "idle page");

  // A job by keyboard: the link field, a link, Enter.
  from_plain_click(r, "Tab", 1);
  run("xdotool type --delay 5 'https://video.example/watch?v=kurz' && xdotool key Return");
  const bool placed = kelvo_test::eventually([&] { return fs::exists(output / "Clip.mp4"); }, 120s);
  const bool row = placed && kelvo_test::eventually([&] { return ask_page(r)["row"].found; }, 60s);
  if (!expect(row, "the job placed its file and the page lists it")) return;
  check_focus(r, "after a job");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == std::string(kelvo_test::kProbedProgramArgument))
    kelvo_test::run_probed_program(argv[2], argv[3]);
  kelvo_test::TempDir dir;
  Run r;
  r.dir = dir.path();
  r.state_file = (r.dir / "page-state.json").string();
  const fs::path tools = r.dir / "data/Kelvo Downloader", output = r.dir / "Videos/Kelvo Downloader";
  const fs::path clip = r.dir / "clip.mp4";
  fs::create_directories(tools);
  fs::create_directories(output);
  run("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x180:rate=25 -t 1 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + clip.string() + "' </dev/null 2>&1");
  // Copies, never links: the program makes its tools executable in place.
  for (const char* tool : {"ffmpeg", "ffprobe"}) fs::copy_file(std::string("/usr/bin/") + tool, tools / tool);
  kelvo_test::write_script(tools / "deno", "exit 0\n");
  write_downloader(tools, clip);

  kelvo_test::OwnDisplay display;
  if (expect(display.ok() && fs::exists(clip), "private X server and clip ready")) {
    kelvo_test::WindowManager manager;
    if (expect(manager.ok(), "window manager running")) {
      // A bus that is not there: nothing is autolaunched that would outlive the test.
      r.program = kelvo_test::start_program({fs::read_symlink("/proc/self/exe").string(),
                                             kelvo_test::kProbedProgramArgument, r.state_file, kSelectors},
                                            r.dir, "unix:path=" + (r.dir / "no-bus").string());
      road(r, output);
      if (waitpid(r.program, nullptr, WNOHANG) == 0) {
        expect(kelvo_test::close_window("Kelvo Downloader"), "close request sent");
        expect(kelvo_test::wait_exit(r.program, 60) == 0, "the program ends when its window is closed");
      }
      kill(-r.program, SIGKILL);
      waitpid(r.program, nullptr, WNOHANG);
    }
  }
  return kelvo_test::window_checks_status();
}
