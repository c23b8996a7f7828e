#pragma once
// The program's ends other than closing its last window: a signal that asks it to end,
// and the loss of its display.
#include <functional>

namespace kelvo_app::shell::gtk {

// From now on SIGTERM, SIGINT, SIGHUP and SIGQUIT, and the loss of the display, end the program
// as closing its last window does: end_work runs on the UI thread, then the program
// ends, by the signal itself (status 128 + signal) or with status 1 for a lost display.
void end_like_last_window_on_signal_or_display_loss(std::function<void()> end_work);

}  // namespace kelvo_app::shell::gtk
