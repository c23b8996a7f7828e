// The program's start-up exactly as main() assembles it, plus a probe script that
// tells the driver (on stdout) when the downloader page has loaded and painted.
#include <cstdio>
#include <string>

#include "bridge/state.h"
#include "main/configuration.h"
#include "main/invoke_handler.h"
#include "main/main_window.h"
#include "platform/fatal.h"
#include "shell/app.h"
#include "ready_script.h"

using namespace kelvo_app;

int main() {
  shell::Builder builder;
  builder.plugin_opener();
  builder.manage(bridge::State{});
  builder.invoke_handler([](shell::Invocation& call) {
    if (call.command == "bench_ready") {
      std::printf("READY\n");
      std::fflush(stdout);
      call.responder.resolve(nullptr);
      return true;
    }
    return app::invoke_handler(call);
  });
  builder.setup([](const shell::App& app) -> std::optional<std::string> {
    auto d = app::main_window_description(app);
    d.init_scripts.push_back(
        kelvo_bench::ready_script(kelvo_bench::kDownloaderPath, "window.__kelvoIpc.invoke('bench_ready', {})"));
    return app.create_window(std::move(d));
  });
  shell::AppConfig config = app::build_configuration();
  std::string error;
  auto runtime = builder.build(std::move(config), &error);
  if (!runtime) platform::fatal("Kelvo App konnte nicht gestartet werden: " + error);
  runtime->run();
}
