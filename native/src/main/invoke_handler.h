#pragma once
#include "shell/app.h"

namespace kelvo_app::app {

// Serves "kelvo_bridge" and "qb_fetch"; false for any other command.
bool invoke_handler(shell::Invocation& call);

}  // namespace kelvo_app::app
