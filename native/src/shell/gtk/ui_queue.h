#pragma once
#include <functional>

namespace kelvo_app::shell::gtk {

// Runs work on the UI thread in exactly the order it was posted, from any thread.
void post_to_ui(std::function<void()> work);

}  // namespace kelvo_app::shell::gtk
