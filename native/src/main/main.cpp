/*
 * Registers the opener plugin, fresh bridge state, the command handler, window set-up, and the
 * exit and page-load hooks on a builder, then builds the runtime with the configuration and runs
 * it.
 */
#include <string>

#include "bridge/job_page.h"
#include "bridge/kelvo_bridge.h"
#include "bridge/state.h"
#include "main/configuration.h"
#include "main/invoke_handler.h"
#include "main/main_window.h"
#include "platform/fatal.h"
#include "shell/app.h"

using namespace kelvo_app;

int main() {
  shell::Builder builder;
  builder.plugin_opener();
  builder.manage(bridge::State{});
  builder.invoke_handler(app::invoke_handler);
  builder.setup(app::open_main_window);
  builder.on_exit(bridge::end_running_job);
  builder.on_page_loaded(bridge::page_loaded);

  std::string error;
  auto runtime = builder.build(app::build_configuration(), &error);
  // A failed build ends the process, with the builder's error text appended.
  if (!runtime) platform::fatal("Kelvo App konnte nicht gestartet werden: " + error);
  runtime->run();
}
