#pragma once
// The built-in configuration, built on a thread of its own with an 8 MiB stack.
#include "shell/app_config.h"

namespace kelvo_app::app {

// Ends the process through fatal() when the thread cannot be started.
shell::AppConfig build_configuration();

}  // namespace kelvo_app::app
