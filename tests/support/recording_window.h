#pragma once
// A window that records what the bridge sends to the page, for unit tests.
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"

namespace kelvo_test {

class RecordingWindow : public kelvo_app::shell::Window {
 public:
  explicit RecordingWindow(std::string label = "main") : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void eval(std::string script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
    changed_.notify_all();
  }
  void navigate(std::string url) override {
    std::lock_guard lock(mutex_);
    navigations_.push_back(std::move(url));
    changed_.notify_all();
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  std::vector<std::string> navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
  }
  // The TaskLines sent so far (decoded from the kelvoTask scripts, without "\n").
  std::vector<std::string> lines() const;
  // Waits until a TaskLine starting with prefix arrived; false on time-out.
  bool wait_for_line(const std::string& prefix,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until at least count scripts arrived; false on time-out.
  bool wait_for_scripts(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::string label_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> scripts_;
  std::vector<std::string> navigations_;
};

}  // namespace kelvo_test
