// A window's content rules are compiled once and then loaded from WebKit's filter store:
// a second start with the same rules leaves the stored list as it was (same file, same
// time), and still keeps the main frame off pages the rules do not name; other rules
// are compiled anew and replace the old list. Each start is a child window of this test.
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "shell/app.h"
#include "support/program_process.h"
#include "support/tool_stand_ins.h"
#include "support/window_checks.h"

using namespace kelvo_app;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIdentifier = "kelvo-e2e-rules";

[[noreturn]] void end(int code, const char* why) {
  std::printf("%s: %s\n", code == 0 ? "ok" : "FAIL", why);
  std::fflush(stdout);
  _exit(code);
}

// One start: the page leads the main frame to a page the rules do not name, then the
// test leads it to `allowed`, which they do.
int window_child(const std::string& allowed) {
  static std::atomic<bool> blocked_reached{false}, blocked_stopped{false};
  static httplib::Server server;
  server.Get("/blocked", [](const httplib::Request&, httplib::Response& res) {
    blocked_reached = true;
    res.set_content("blocked", "text/html");
  });
  server.Get(allowed, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("allowed", "text/html");
    if (blocked_reached) end(1, "a page the rules do not name was loaded");
    if (!blocked_stopped) end(1, "the stopped page never met the navigation handler");
    end(0, "the stored rules stop one page and let the named one load");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread([] { server.listen_after_bind(); }).detach();
  static const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  shell::AppConfig config;
  config.product_name = "Kelvo Rules";
  config.identifier = kIdentifier;
  config.assets = [](const std::string&) {
    return shell::AssetResponse{200, "text/html", "<script>location.href = '" + origin + "/blocked'</script>"};
  };
  shell::Builder builder;
  builder.setup([allowed](const shell::App& app) -> std::optional<std::string> {
    shell::WindowDescription d;
    d.label = "main";
    d.page = "index.html";
    d.title = "Kelvo Rules";
    d.main_frame_web_pages = {{"127.0.0.1", false, allowed}};
    d.on_navigation = [app, allowed](const shell::Url& url) {
      if (url.text == origin + "/blocked") {
        blocked_stopped = true;
        app.window("main")->navigate(origin + allowed);
      }
      return false;
    };
    return app.create_window(std::move(d));
  });
  std::string error;
  auto runtime = builder.build(std::move(config), &error);
  if (!runtime) end(1, error.c_str());
  std::thread([] {
    std::this_thread::sleep_for(kelvo_test::patient(std::chrono::seconds(120)));
    end(1, "timed out");
  }).detach();
  runtime->run();
  return 0;
}

struct Stored {
  ino_t inode;
  long long modified_ns;
  bool operator==(const Stored&) const = default;
};

// The files of the filter store, by name.
std::map<std::string, Stored> stored(const fs::path& home) {
  std::map<std::string, Stored> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home / "cache" / kIdentifier / "content-rules", error)) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) == 0)
      files[entry.path().filename().string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return files;
}

bool start(const fs::path& home, const std::string& allowed) {
  pid_t pid = kelvo_test::start_program({fs::read_symlink("/proc/self/exe").string(), "window", allowed}, home,
                                        "unix:path=" + (home / "no-bus").string());
  int status = kelvo_test::wait_exit(pid, 150);
  kill(-pid, SIGKILL);  // the web processes
  if (status < 0) waitpid(pid, nullptr, 0);
  return kelvo_test::expect(status == 0, "the window with rules for " + allowed + " ended well");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "window") return window_child(argv[2]);
  if (!getenv("DISPLAY")) end(1, "needs DISPLAY");
  using kelvo_test::expect;
  kelvo_test::TempDir home;

  start(home.path(), "/allowed");
  auto first = stored(home.path());
  expect(first.size() == 1, "the first start stored one compiled list");

  start(home.path(), "/allowed");
  auto second = stored(home.path());
  expect(second == first, "the second start loaded it: the stored file was not written again");

  start(home.path(), "/other");
  auto third = stored(home.path());
  expect(third.size() == 1 && third.begin()->first != first.begin()->first,
         "other rules were compiled anew and replaced the old list");
  return kelvo_test::window_checks_status();
}
