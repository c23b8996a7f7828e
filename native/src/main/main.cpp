#include <string>

#include "bridge/kelvo_bridge.h"
#include "bridge/state.h"
#include "config/app_context.h"
#include "config/asset_table.h"
#include "main/invoke_handler.h"
#include "main/main_window.h"
#include "platform/fatal.h"
#include "platform/thread.h"
#include "shell/app.h"

using namespace kelvo_app;

namespace {

shell::AppConfig build_context_thread(config::AssetTable assets) {
  return config::build_app_context(assets);
}

}  // namespace

int main() {
  shell::Builder builder;
  builder.plugin_opener();
  builder.manage(bridge::State{});
  builder.invoke_handler(app::invoke_handler);
  builder.setup(app::open_main_window);
  builder.on_exit(bridge::end_running_job);

  shell::AppConfig config;
  std::string error;
  config::AssetTable assets = config::embedded_asset_table();
  if (!platform::run_joined_with_stack(8 * 1024 * 1024, "kelvo-config",
                                       [&] { config = build_context_thread(assets); }, &error))
    platform::fatal("unable to create thread with 8MiB stack: " + error);

  auto runtime = builder.build(std::move(config), &error);
  if (!runtime) platform::fatal("Kelvo App konnte nicht gestartet werden: " + error);
  runtime->run();
}
