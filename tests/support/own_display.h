#pragma once
// An X server of the test's own, so that its keys, window titles and close requests meet
// no window of a test running beside it. DISPLAY points at it while it lives.
#include <X11/Xlib.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

namespace kelvo_test {

class OwnDisplay {
 public:
  // screen: Xvfb's WIDTHxHEIGHTxDEPTH.
  explicit OwnDisplay(const std::string& screen = "1920x1080x24") {
    // A display number is held by a lock file that only one server gets. Left to choose
    // (-displayfd alone), servers that start at the same moment, from this run or another
    // on the machine, can settle on one number; a number drawn at random meets none, and
    // a taken one makes the server end at once, so another is drawn.
    std::mt19937 draw(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 20 && name_.empty(); ++attempt)
      start(1000 + static_cast<int>(draw() % 50000), screen);
  }
  ~OwnDisplay() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_) pclose(pipe_);
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  // True when a client can connect now.
  bool answers() const {
    Display* display = XOpenDisplay(name_.c_str());
    if (display) XCloseDisplay(display);
    return display != nullptr;
  }
  const std::string& name() const { return name_; }
  // The server goes away under its clients, as when it crashes or the session ends.
  void end_server() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

 private:
  // The shell's pid becomes the time limit's, which hands SIGTERM on to Xvfb; the limit
  // ends a server whose test died without cleaning up (the suite allows a test 300 s).
  // Nothing of it keeps the test's own error stream open: a test runner waits for that
  // stream to close, and a server left behind by a dead test would hold it for 900 s.
  // -noreset: a server whose last client leaves resets itself, and refuses the next client
  // (the program started right after a check, or started again) while it does.
  void start(int number, const std::string& screen) {
    const std::string display = ":" + std::to_string(number);
    pipe_ = popen(("exec sh -c 'echo $$; exec timeout 900 Xvfb " + display +
                   " -displayfd 1 -screen 0 " + screen + " -nolisten tcp -noreset' 2>/dev/null")
                      .c_str(),
                  "r");
    char line[64];
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) pid_ = std::atoi(line);
    // The number comes once the server is ready; nothing when it could not take it.
    if (pipe_ && std::fgets(line, sizeof line, pipe_) && std::atoi(line) == number) {
      name_ = display;
      setenv("DISPLAY", name_.c_str(), 1);
      return;
    }
    if (pipe_) pclose(pipe_);
    pipe_ = nullptr;
    pid_ = 0;
  }

  FILE* pipe_ = nullptr;
  int pid_ = 0;
  std::string name_;
};

}  // namespace kelvo_test
