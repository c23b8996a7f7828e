/*
 * Builds the app configuration from the embedded asset table on a joined helper thread with an 8
 * MiB stack; the thread writes its result into a local captured by reference, and a thread that
 * cannot be started ends the process.
 */
#include "main/configuration.h"

#include <string>
#include <utility>

#include "config/app_context.h"
#include "config/asset_table.h"
#include "platform/fatal.h"
#include "platform/thread.h"

namespace kelvo_app::app {

shell::AppConfig build_context_thread(config::AssetTable assets) { return config::build_app_context(std::move(assets)); }

shell::AppConfig build_configuration() {
  shell::AppConfig config;
  std::string error;
  config::AssetTable assets = config::embedded_asset_table();
  if (!platform::run_joined_with_stack(8 * 1024 * 1024, "kelvo-config",
                                       [&] { config = build_context_thread(std::move(assets)); }, &error))
    platform::fatal("unable to create thread with 8MiB stack: " + error);
  return config;
}

}  // namespace kelvo_app::app
