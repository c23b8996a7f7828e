/*
 * Starts a child process with an environment copied from the test's own, where HOME, the XDG
 * folders, the session bus and the display settings are replaced by the given values. The child
 * gets its own process group and is killed when the parent dies. wait_exit then polls for the
 * child's end without blocking, up to a stretched deadline.
 */
#include "support/program_process.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <utility>

#include "support/patience.h"

extern char** environ;

namespace kelvo_test {

// The environment is built before the fork: the test has threads, and the child may
// only make async-signal-safe calls until it runs the program.
pid_t start_program(std::vector<std::string> args, const std::filesystem::path& home, const std::string& bus) {
  // Each of these replaces any inherited entry of the same name.
  const std::vector<std::pair<std::string, std::string>> own = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus},
      {"GDK_BACKEND", "x11"},
      {"GTK_A11Y", "none"},
      {"NO_AT_BRIDGE", "1"}};
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e, name = entry.substr(0, entry.find('='));
    // WAYLAND_DISPLAY is dropped and never re-added, so the child is left with the X display only.
    bool replaced = name == "WAYLAND_DISPLAY";
    for (const auto& [key, value] : own) replaced = replaced || name == key;
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [key, value] : own) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  // envp points into the buffers of entries, which must stay alive until execve; the forked child
  // has its own copy of them.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own, so that one signal to the group reaches the child and all that join it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execve(argv[0], argv.data(), envp.data());
    // This is reached only when execve fails; _exit skips the parent's atexit handlers and
    // buffered output.
    _exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid, int seconds) {
  for (Patience patience(std::chrono::seconds{seconds}); !patience.over();) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The child may still be running after a time-out.
  return -1;
}

}  // namespace kelvo_test
