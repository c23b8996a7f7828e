#pragma once
// Window tests on an X server: closing a top-level window as a window manager would,
// reading where xwininfo places a window, and a window manager of the test's own.
#include <sys/types.h>

#include <string>

namespace kelvo_test {

// Sends WM_DELETE_WINDOW to the top-level window with this title on $DISPLAY;
// false when there is no display or no such window.
bool close_window(const std::string& title);

// A number of xwininfo's report ("Width", "Absolute upper-left X", ...); -1 if absent.
int xwininfo_field(const std::string& report, const std::string& name);

// openbox on $DISPLAY for the life of the object; it dies with the test.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  // True once it manages the screen.
  bool ok() const { return managing_; }

 private:
  pid_t pid_ = -1;
  bool managing_ = false;
};

}  // namespace kelvo_test
