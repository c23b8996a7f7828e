#pragma once
// Window tests read where things are and what state they are in from the page itself,
// never from fixed points: fonts, themes and rounding move everything by a few pixels.
//
// A test runs the program's own window assembly in a child process of its own (see
// run_probed_program) with one more script in the page. That script reports the
// elements the test names, as the page lays them out, to a state file whenever they
// change; the test reads it with read_page_state and looks at the screen there.
#include <sys/types.h>

#include <csignal>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvo_test {

// A rectangle in window pixels.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
  // The rectangle shrunk by d on every side (never below one pixel).
  Rect inset(int d) const;
};

// One element as the page reports it; the first match of its selector.
struct PageElement {
  bool found = false;
  int count = 0;          // how many elements match the selector
  Rect box;               // getBoundingClientRect, in window pixels
  int radius = 0;         // the largest corner radius, in window pixels, at most half the box
  bool shown = false;     // has a box and is not visibility:hidden
  bool disabled = false;
  bool focused = false;   // document.activeElement
  bool focus_visible = false;  // :focus-visible, the focus the browser shows (a keyboard user's)
  std::string classes, text, value;
  // The box inset beyond its corner radius and border: plain face, clear of the corners.
  Rect face() const { return box.inset(radius + 2); }
};

struct PageState {
  bool valid = false;
  bool quiet = false;  // the probe reports only when asked
  int tab_presses = 0;  // Tab key presses (Shift+Tab too) the page has received so far
  std::string url;
  int width = 0, height = 0;  // the page's viewport in window pixels
  int scroll_y = 0, scroll_height = 0;  // the document's scroll position and height, in window pixels
  // Scrolled as far down as the document goes.
  bool at_end() const { return scroll_y + height >= scroll_height - 2; }
  std::map<std::string, PageElement> elements;
  PageElement active;  // document.activeElement unless that is the body (found == false then)
  // The element, or an empty one (found == false) when the page has no such name.
  const PageElement& operator[](const std::string& name) const;
};

// The page's latest report; valid == false while there is none.
PageState read_page_state(const std::string& state_file);

// The argument that makes a window test's own executable run as the probed program:
//   if (argc > 1 && argv[1] == std::string(kProbedProgramArgument)) run_probed_program(argv[2], argv[3]);
inline constexpr const char* kProbedProgramArgument = "--probed-program";

// Sends the probed program `signal` (kReportSignal, or kQuietSignal) and waits for the
// report it makes then; invalid when none came within a minute.
PageState ask_page(pid_t program, const std::string& state_file, int signal);

// Moves the mouse to the centre of box, in a window whose top-left corner lies at
// (origin_x, origin_y) on the screen, and clicks there, as a user would.
void click_centre(int origin_x, int origin_y, const Rect& box);

// Signals to the probed program: from kQuietSignal on the page reports once and then only
// at each kReportSignal, so that nothing but the program itself wakes the window meanwhile.
inline constexpr int kQuietSignal = SIGUSR2;
inline constexpr int kReportSignal = SIGUSR1;
// Reloads the page, as the web view's context menu "Reload" does.
inline constexpr int kReloadSignal = SIGWINCH;

// Runs the program as its main does (same configuration, commands, window and page),
// plus the probe that reports the elements of selectors_json ({"name": "CSS selector"})
// to state_file. Ends the process with 0 once the window is closed.
[[noreturn]] void run_probed_program(const std::string& state_file, const std::string& selectors_json);

}  // namespace kelvo_test
