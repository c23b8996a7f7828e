#pragma once
#include <string_view>

namespace kelvo_app::platform {

// Ends the process at once: the message goes to stderr, nothing is unwound,
// no exit handler runs.
[[noreturn]] void fatal(std::string_view message);

}  // namespace kelvo_app::platform
