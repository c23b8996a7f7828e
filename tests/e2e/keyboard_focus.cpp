// A keyboard user never loses the focus and always sees it: under a window manager, from
// a click on plain text, Tab walks the page's enabled controls and, past the last one,
// wraps back to the first; Shift+Tab walks them the other way. Long runs of presses in
// either direction always end on a control. The same holds while a job runs ("Laden" and
// the link field locked) and once a job has added a row with its own button. A job
// started by keyboard alone hands the focus on, shown, to "Abbrechen", and back to
// "Laden" when "Abbrechen" goes. A Tab pressed as the window closes does not hold the
// program up. The page is asked where the focus is only after the keys were pressed.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>


#include "support/command_output.h"
#include "support/page_probe.h"
#include "support/probed_run.h"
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
using kelvo_test::ProbedRun;

std::string run(const std::string& command) { return kelvo_test::command_output(command); }

// "plain" is text to click on.
const char* kSelectors = R"json({"url": "#url", "paste": "#paste", "go": "#go", "stop": "#stop",
  "plain": ".hero h1", "row": "#list .it"})json";

PageState ask(const ProbedRun& r) { return kelvo_test::ask_page(r, kelvo_test::kReportSignal); }

// The focused control, told apart from the others by its place; "" when none has the focus.
struct Focus {
  std::string control;
  bool enabled = false, shown = false;  // shown: the browser draws it as a keyboard focus
};

Focus focus_of(const PageState& page) {
  const PageElement& e = page.active;
  if (!e.found) return {};
  return {std::to_string(e.box.x) + "," + std::to_string(e.box.y) + " \"" + e.text.substr(0, 24) + "\"", !e.disabled,
          e.focus_visible};
}

// A press that wraps round is finished by the program after the page got the key: the
// focus may pass through nothing, or still be on `previous`, for a while.
Focus focused_control(const ProbedRun& r, const std::string& previous = "") {
  Focus focus;
  kelvo_test::eventually(
      [&] {
        focus = focus_of(ask(r));
        return !focus.control.empty() && focus.control != previous;
      },
      5s);
  return focus;
}

std::string repeated(const std::string& key, int times) {
  std::string keys;
  for (int i = 0; i < times; ++i) keys += key + " ";
  return keys;
}

// Presses the key and waits until the page has received every press; keys that never
// reach the page are what this test looks for, so after a while it goes on without them.
void press(const ProbedRun& r, const std::string& key, int times = 1) {
  const int before = ask(r).tab_presses;
  run("xdotool key --delay 40 " + repeated(key, times));
  kelvo_test::eventually([&] { return ask(r).tab_presses >= before + times; }, 6s);
}

// Clicks on plain text, which takes the focus from any control, then presses the key.
void from_plain_click(const ProbedRun& r, const std::string& key, int times) {
  kelvo_test::click(r, ask(r)["plain"].box);
  kelvo_test::eventually([&] { return !ask(r).active.found; }, 5s);
  press(r, key, times);
}

// Presses Tab once; where the focus goes.
Focus tab_on(const ProbedRun& r) {
  const std::string previous = focus_of(ask(r)).control;
  press(r, "Tab");
  return focused_control(r, previous);
}

// Presses Tab until the named control has the focus.
bool tab_to(const ProbedRun& r, const std::string& name) {
  for (int presses = 0; presses < 16; ++presses) {
    if (ask(r)[name].focused) return true;
    tab_on(r);
  }
  return ask(r)[name].focused;
}

// One press at a time from where the focus is, until it comes back there: every press
// lands on an enabled control that shows its focus. The controls in the order walked.
std::vector<std::string> walk(const ProbedRun& r, const std::string& when, const std::string& key) {
  std::vector<std::string> controls{focused_control(r).control};
  std::string faults;
  for (int presses = 1; presses < 20; ++presses) {
    press(r, key);
    const Focus focus = focused_control(r, controls.back());
    if (focus.control.empty())
      faults += " nothing";
    else if (!focus.enabled || !focus.shown)
      faults += " " + focus.control + (focus.enabled ? " unshown" : " disabled");
    controls.push_back(focus.control);
    if (focus.control.empty() || focus.control == controls[0]) break;
  }
  expect(faults.empty(), when + ": every " + key + " lands on an enabled control that shows its focus (" + faults +
                             " )");
  return controls;
}

void check_focus(const ProbedRun& r, const std::string& when, const std::string& first, std::size_t controls) {
  // Long runs in both directions end on a control, whatever the number of controls.
  const struct {
    const char* key;
    int times;
  } runs[] = {{"Tab", 12}, {"Tab", 25}, {"shift+Tab", 1}, {"shift+Tab", 12}};
  for (const auto& keys : runs) {
    from_plain_click(r, keys.key, keys.times);
    const Focus focus = focused_control(r);
    expect(!focus.control.empty() && focus.enabled && focus.shown,
           when + ": " + std::to_string(keys.times) + " x " + keys.key + " ends on an enabled control, shown (" +
               focus.control + ")");
  }

  // The walk comes round to where it began, the other way round for Shift+Tab.
  from_plain_click(r, "Tab", 1);
  if (!expect(!focused_control(r).control.empty() && ask(r)[first].focused,
              when + ": the first Tab reaches \"" + first + "\""))
    return;
  const std::vector<std::string> forward = walk(r, when, "Tab");
  if (!expect(forward.back() == forward[0] && forward.size() == controls + 1,
              when + ": Tab past the last control wraps to the first after " + std::to_string(forward.size() - 1) +
                  " presses, " + std::to_string(controls) + " wanted (then " + forward.back() + ")"))
    return;
  const std::vector<std::string> backward = walk(r, when, "shift+Tab");
  expect(std::vector<std::string>(backward.rbegin(), backward.rend()) == forward,
         when + ": Shift+Tab walks the same controls the other way and wraps (" + std::to_string(backward.size() - 1) +
             " presses, first " + (backward.size() > 1 ? backward[1] : "") + ")");
}

bool focus_shown_on(const ProbedRun& r, const std::string& name) {
  PageState page;
  const bool there = kelvo_test::eventually(
      [&] {
        page = ask(r);
        return page[name].focused && page[name].focus_visible;
      },
      5s);
  if (!there) std::printf("  focus on %s, shown %d\n", focus_of(page).control.c_str(), page.active.focus_visible);
  return there;
}

// Types the link into the focused field, as a user would, until the field holds it.
bool type_link(const ProbedRun& r, const std::string& link) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    run("xdotool key --clearmodifiers ctrl+a BackSpace");
    run("xdotool type --delay 5 '" + link + "'");
    if (kelvo_test::eventually([&] { return ask(r)["url"].value == link; }, 10s)) return true;
  }
  return false;
}

// The stand-in yt-dlp holds each download until `release` exists, takes it away, then
// puts a real H.264 clip where the "-o" template points.
void write_downloader(const ProbedRun& r, const fs::path& clip, const fs::path& release) {
  kelvo_test::write_script(r.tools / "yt-dlp",
                           "for a; do [ \"$prev\" = \"-o\" ] && dir=$(/usr/bin/dirname \"$a\"); prev=$a; done\n"
                           "while ! /bin/rm '" + release.string() + "' 2>/dev/null; do /bin/sleep 0.1; done\n"
                           "/bin/cp '" + clip.string() + "' \"$dir/Clip.mp4\"\n"
                           "printf 'FILE %s\\n' \"$dir/Clip.mp4\"\n");
}

void road(ProbedRun& r, const fs::path& release) {
  if (!expect(kelvo_test::downloader_shown(r), "window shown under the window manager, downloader page in it")) return;
  // From here on the page speaks only when asked.
  expect(kelvo_test::ask_page(r, kelvo_test::kQuietSignal).quiet, "probe silent");

  // The link field, "Einsetzen", six formats, "Laden".
  check_focus(r, "idle page", "url", 9);

  // A job by keyboard alone: the link field, a link, Tab on to "Laden", Enter.
  from_plain_click(r, "Tab", 1);
  if (!expect(ask(r)["url"].focused && type_link(r, "https://video.example/watch?v=kurz"),
              "the link typed into the field reached by Tab"))
    return;
  if (!expect(tab_to(r, "go"), "Tab reaches \"Laden\"")) return;
  run("xdotool key Return");
  expect(focus_shown_on(r, "stop"), "after Enter on \"Laden\", \"Abbrechen\" has the focus and shows it");
  const bool running = kelvo_test::eventually([&] { return kelvo_test::tool_runs(r, "yt-dlp"); }, 30s);
  if (!expect(running && ask(r)["go"].disabled, "the job runs, \"Laden\" locked")) return;
  const Focus next = tab_on(r);
  expect(next.enabled && next.shown, "then Tab goes on to an enabled control, shown (" + next.control + ")");

  // "Einsetzen", six formats, "Abbrechen".
  check_focus(r, "during the job", "paste", 8);
  if (!expect(tab_to(r, "stop") && ask(r)["go"].disabled, "still running, Tab reaches \"Abbrechen\"")) return;

  // The job ends while "Abbrechen" has the focus.
  kelvo_test::write_file(release, "");
  const bool row = kelvo_test::eventually([&] { return fs::exists(r.output / "Clip.mp4") && ask(r)["row"].found; },
                                          60s);
  if (!expect(row, "the job placed its file and the page lists it")) return;
  expect(focus_shown_on(r, "go"), "at the job's end \"Laden\" has the focus and shows it");
  const Focus after = tab_on(r);
  expect(after.enabled && after.shown, "then Tab goes on to an enabled control, shown (" + after.control + ")");

  // The link field, "Einsetzen", six formats, "Laden", the row's button.
  check_focus(r, "after a job", "url", 10);

  // A job started with the mouse from no focus: no control shows a keyboard focus.
  kelvo_test::click(r, ask(r)["plain"].box);
  kelvo_test::eventually([&] { return !ask(r).active.found; }, 5s);
  kelvo_test::click(r, ask(r)["go"].box);
  const bool clicked = kelvo_test::eventually([&] { return kelvo_test::tool_runs(r, "yt-dlp"); }, 30s);
  PageState page = ask(r);
  expect(clicked && !page.active.focus_visible, "a click on \"Laden\" starts a job and shows no keyboard focus (" +
                                                    focus_of(page).control + ")");
  kelvo_test::write_file(release, "");
  kelvo_test::eventually([&] { return ask(r)["row"].count == 2; }, 60s);
  page = ask(r);
  expect(page["row"].count == 2 && !page.active.focus_visible,
         "its end shows no keyboard focus either (" + focus_of(page).control + ")");

  // Tab from the last control hands the focus to the window for a wrap; the window closes
  // meanwhile.
  from_plain_click(r, "shift+Tab", 1);
  focused_control(r);
  run("xdotool key Tab");
  expect(kelvo_test::close_window("Kelvo Downloader"), "close request sent right after a Tab");
  const int status = kelvo_test::wait_exit(r.program, 10);
  expect(status == 0, "the program ends cleanly and promptly (status " + std::to_string(status) + ")");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == std::string(kelvo_test::kProbedProgramArgument))
    kelvo_test::run_probed_program(argv[2], argv[3]);
  kelvo_test::TempDir dir;
  ProbedRun r;
  kelvo_test::prepare_run(r, dir.path());
  const bool clip = !kelvo_test::make_clips(r).clip.empty();
  const fs::path release = r.dir / "release";
  write_downloader(r, r.dir / "clip.mp4", release);

  return kelvo_test::run_on_own_display(r, kSelectors, clip, [&] { road(r, release); });
}
