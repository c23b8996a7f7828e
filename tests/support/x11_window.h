#pragma once
// Window tests on an X server: closing a top-level window as a window manager would.
#include <string>

namespace kelvo_test {

// Sends WM_DELETE_WINDOW to the top-level window with this title on $DISPLAY;
// false when there is no display or no such window.
bool close_window(const std::string& title);

}  // namespace kelvo_test
