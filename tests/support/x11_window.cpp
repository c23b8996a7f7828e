#include "support/x11_window.h"

#include <X11/Xlib.h>

namespace kelvo_test {

namespace {

// The window with this title at or below `at`: a window manager puts each client
// window inside a frame of its own.
Window find_titled(Display* display, Window at, const std::string& title) {
  char* name = nullptr;
  bool match = XFetchName(display, at, &name) && name && title == name;
  if (name) XFree(name);
  if (match) return at;
  Window root, parent, *children = nullptr, found = 0;
  unsigned count = 0;
  if (XQueryTree(display, at, &root, &parent, &children, &count)) {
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
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  }
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

}  // namespace kelvo_test
