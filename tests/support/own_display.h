#pragma once
// An X server of the test's own, so that its keys, window titles and close requests meet
// no window of a test running beside it. DISPLAY points at it while it lives.
#include <X11/Xlib.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace kelvo_test {

class OwnDisplay {
 public:
  // screen: Xvfb's WIDTHxHEIGHTxDEPTH.
  explicit OwnDisplay(const std::string& screen = "1920x1080x24") {
    // The shell's pid becomes the time limit's, which hands SIGTERM on to Xvfb; the limit
    // ends a server whose test died without cleaning up (the suite allows a test 300 s).
    // Nothing of it keeps the test's own error stream open: a test runner waits for that
    // stream to close, and a server left behind by a dead test would hold it for 900 s.
    const std::string command = "exec sh -c 'echo $$; exec timeout 900 Xvfb -displayfd 1 -screen 0 " + screen +
                                " -nolisten tcp' 2>/dev/null";
    pipe_ = popen(command.c_str(), "r");
    char line[64];
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) pid_ = std::atoi(line);
    // Display 0 is a display like any other.
    if (pipe_ && std::fgets(line, sizeof line, pipe_) && line[0] >= '0' && line[0] <= '9') {
      name_ = ":" + std::to_string(std::atoi(line));
      setenv("DISPLAY", name_.c_str(), 1);
    }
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
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  std::string name_;
};

}  // namespace kelvo_test
