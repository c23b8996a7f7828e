#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace kelvo_app::shell::gtk {

// Runs work on the UI thread in exactly the order it was posted, from any thread.
void post_to_ui(std::function<void()> work);

// Called on the UI thread once the page has run a delivered call, or never will.
using Delivered = std::function<void()>;
// Hands `function("<escaped text>")` to the page of its target (UI thread); calls done once.
using Deliver = std::function<void(const std::string& function, const std::string& escaped_text, Delivered done)>;

// Queues a call of function with text, in order with post_to_ui. Calls for the same
// target and function that wait together become one call with their texts joined. A
// target has at most a few calls with its page at once, and a caller other than the UI
// thread waits while much text is queued: a flood stays bounded and the window paints.
void post_text_call(const void* target, std::string function, std::string_view text, Deliver deliver);

// The target's page is gone: its calls in flight will not be answered.
void forget_target(const void* target);

// From now on no caller waits for the page: the program is ending.
void stop_ui_queue_waits();

}  // namespace kelvo_app::shell::gtk
