/*
 * Drives the X server named by $DISPLAY. find_titled searches the window tree depth first from the
 * root, because the client window sits inside a manager frame, and close_window sends the found
 * window a WM_DELETE_WINDOW client message. xwininfo_field pulls one integer out of an xwininfo
 * report with a regex. WindowManager forks openbox and waits until the root window carries
 * _NET_SUPPORTING_WM_CHECK; its destructor kills and reaps it.
 */
#include "support/x11_window.h"

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>

#include "support/command_output.h"
#include "support/tool_stand_ins.h"

namespace kelvo_test {

namespace {

// The window with this title at or below `at`: a window manager puts each client
// window inside a frame of its own.
Window find_titled(Display* display, Window at, const std::string& title) {
  char* name = nullptr;
  // A failed fetch or a null name counts as no match.
  bool match = XFetchName(display, at, &name) && name && title == name;
  if (name) XFree(name);
  if (match) return at;
  Window root, parent, *children = nullptr, found = 0;
  unsigned count = 0;
  if (XQueryTree(display, at, &root, &parent, &children, &count)) {
    // Stops descending once any subtree returns a match.
    for (unsigned i = 0; i < count && !found; ++i) found = find_titled(display, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

}  // namespace

bool close_window(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool sent = false;
  if (Window window = find_titled(display, DefaultRootWindow(display), title)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // The client, not this code, decides whether to close; true from here means only that the
    // event left, not that the window closed.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  }
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

int xwininfo_field(const std::string& report, const std::string& name) {
  std::smatch m;
  // The capture allows a minus sign, as absolute positions can be negative: "Absolute upper-left
  // X:  -8" gives -8.
  if (std::regex_search(report, m, std::regex(name + ":\\s+(-?\\d+)"))) return std::stoi(m[1]);
  return -1;
}

WindowManager::WindowManager() {
  pid_ = fork();
  if (pid_ == 0) {
    // Kills openbox if the test process dies before the destructor runs.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Nothing of it holds the test's output: a runner waits for that to close.
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits up to 60 seconds for the property; a failed fork leaves managing_ false.
  managing_ = pid_ > 0 && eventually(
                              [] {
                                return command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                                           .find("window id") != std::string::npos;
                              },
                              std::chrono::seconds(60));
}

WindowManager::~WindowManager() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace kelvo_test
