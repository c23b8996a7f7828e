#pragma once
// The built-in configuration, built on a thread of its own with an 8 MiB stack.
#include "config/asset_table.h"
#include "shell/app_config.h"

namespace kelvo_app::app {

// Body of the configuration thread: the configuration over the asset store's record.
shell::AppConfig build_context_thread(config::AssetTable assets);

// Ends the process through fatal() when the thread cannot be started.
shell::AppConfig build_configuration();

}  // namespace kelvo_app::app
