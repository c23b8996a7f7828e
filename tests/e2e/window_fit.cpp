// The window fits the screen it is shown on: at a display scale of 2 on a 1920 x 1080
// screen (half of it in logical pixels) and on a 960 x 600 screen with a window manager's
// title bar, the window stays inside the screen and the page scrolls inside it, so a
// person can bring every part of it whole into view, the footer at the end. The window
// manager (openbox) is a real one; scrolling is done as a person does it, with the wheel.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/command_output.h"
#include "support/own_display.h"
#include "support/page_probe.h"
#include "support/program_process.h"
#include "support/tool_stand_ins.h"
#include "support/window_checks.h"
#include "support/x11_window.h"

namespace {

namespace fs = std::filesystem;
using kelvo_test::expect;
using kelvo_test::PageState;

std::string run(const std::string& command) { return kelvo_test::command_output(command); }

const char* kSelectors = R"json({"win": "main.win", "titlebar": ".tb", "url": "#url", "formats": "#fmt",
  "list_card": "section.card ~ section.card", "footer": "footer.f"})json";

struct TestScreen {
  const char* name;
  int width, height;
  const char* scale;
  bool window_manager;
};

void check(const TestScreen& s) {
  std::printf("-- %s\n", s.name);
  std::fflush(stdout);
  kelvo_test::OwnDisplay display(std::to_string(s.width) + "x" + std::to_string(s.height) + "x24");
  if (!expect(display.ok(), "an X server of its own (" + display.name() + ")")) return;
  kelvo_test::TempDir dir;
  std::optional<kelvo_test::WindowManager> manager;
  if (s.window_manager && !expect(manager.emplace().ok(), "openbox manages the screen")) return;
  ::setenv("GDK_SCALE", s.scale, 1);
  const std::string state_file = (dir.path() / "page-state.json").string();
  pid_t pid = kelvo_test::start_program({fs::read_symlink("/proc/self/exe").string(),
                                         kelvo_test::kProbedProgramArgument, state_file, kSelectors},
                                        dir.path(), "unix:path=" + (dir.path() / "no-bus").string());
  ::unsetenv("GDK_SCALE");

  PageState page;
  auto page_shows = [&](const std::function<bool(const PageState&)>& test) {
    return kelvo_test::eventually(
        [&] {
          page = kelvo_test::read_page_state(state_file);
          return page.valid && test(page);
        },
        std::chrono::seconds(90));
  };
  bool ready = page_shows([](const PageState& p) { return p["footer"].shown && p.height > 0; });
  std::string info = run("xwininfo -name 'Kelvo Downloader' 2>/dev/null");
  if (expect(ready && info.find("IsViewable") != std::string::npos, "window shown with the page")) {
    const int x = kelvo_test::xwininfo_field(info, "Absolute upper-left X"), y = kelvo_test::xwininfo_field(info, "Absolute upper-left Y");
    const int width = kelvo_test::xwininfo_field(info, "Width"), height = kelvo_test::xwininfo_field(info, "Height");
    std::printf("window %dx%d at %d,%d; page %dx%d\n", width, height, x, y, page.width, page.height);
    expect(x >= 0 && y >= 0 && x + width <= s.width && y + height <= s.height,
           "the window lies inside the " + std::to_string(s.width) + " x " + std::to_string(s.height) + " screen");
    // One logical pixel of rounding at a scale of 2.
    expect(std::abs(page.width - width) <= 1 && std::abs(page.height - height) <= 1, "the page fills the window");
    expect(page["win"].box.x >= 0 && page["win"].box.right() <= page.width, "nothing sticks out sideways");
    expect(page["titlebar"].box.y >= 0, "the top of the page is in view at first");
    // Scrolled to the end with the wheel, as a person would, over the middle of the page.
    run("xdotool mousemove " + std::to_string(x + width / 2) + " " + std::to_string(y + height / 2));
    int wheel = 0;
    bool end = page_shows([&](const PageState& p) {
      if (++wheel % 5 == 0) run("xdotool click --repeat 3 5");
      return p.at_end();
    });
    // The wheel scrolls smoothly: the page is judged once it has come to rest there.
    int last = -1;
    auto still_since = std::chrono::steady_clock::now();
    end = end && page_shows([&](const PageState& p) {
      if (p.scroll_y != last) {
        last = p.scroll_y;
        still_since = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - still_since >= kelvo_test::patient(std::chrono::milliseconds(500)) &&
             p.at_end();
    });
    expect(end, "the wheel scrolls the page to its end (at " + std::to_string(page.scroll_y) + " of " +
                    std::to_string(page.scroll_height) + " in a page of " + std::to_string(page.height) + ", " +
                    std::to_string(wheel / 5) + " turns of the wheel)");
    // What a person needs: every part can be brought whole into view. It lies within what
    // scrolls, no taller than the page and not beside it.
    for (const char* name : {"titlebar", "url", "formats", "list_card", "footer"}) {
      const kelvo_test::PageElement& e = page[name];
      const int top = e.box.y + page.scroll_y, bottom = e.box.bottom() + page.scroll_y;
      expect(e.shown && top >= 0 && bottom <= page.scroll_height + 1 && e.box.height <= page.height &&
                 e.box.x >= 0 && e.box.right() <= page.width,
             std::string(name) + " can be brought whole into view (" + std::to_string(top) + ".." +
                 std::to_string(bottom) + " of " + std::to_string(page.scroll_height) + ")");
    }
    const kelvo_test::PageElement& footer = page["footer"];
    expect(footer.box.y >= 0 && footer.box.bottom() <= page.height + 1,
           "at the end the footer shows whole (" + std::to_string(footer.box.y) + ".." +
               std::to_string(footer.box.bottom()) + " in a page of " + std::to_string(page.height) + ")");
    // Within one logical pixel: GTK rounds an odd window height at a scale of 2 up.
    expect(y + footer.box.bottom() <= s.height + std::atoi(s.scale), "and that is on the screen");
  }
  if (waitpid(pid, nullptr, WNOHANG) == 0) {
    kill(pid, SIGTERM);
    expect(kelvo_test::wait_exit(pid, 60) >= 0, "the program ends on SIGTERM");
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == std::string(kelvo_test::kProbedProgramArgument))
    kelvo_test::run_probed_program(argv[2], argv[3]);
  const TestScreen screens[] = {
      {"1920 x 1080 at display scale 2", 1920, 1080, "2", false},
      {"1920 x 1080 at display scale 2, with a window manager", 1920, 1080, "2", true},
      {"960 x 600 with a window manager", 960, 600, "1", true},
  };
  for (const auto& s : screens) check(s);
  return kelvo_test::window_checks_status();
}
