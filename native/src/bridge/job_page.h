#pragma once
// The page a running job or set-up reports to, and what it last told that page: nothing of a
// page survives a reload, so a page that loads while the job runs is told again.
#include <mutex>
#include <string>

#include "shell/app.h"

namespace kelvo_app::bridge {

// Puts a page into the running state: "Laden" and the link field locked, "Abbrechen" shown.
// "RUNNING x" says that the job was cancelled.
inline constexpr const char* kRunningLine = "RUNNING";
// A file the job left in the output folder, for the page's list.
inline constexpr const char* kPlacedPrefix = "PLACED ";
// A "run" while another job runs: the request is not taken.
inline constexpr const char* kRefusedText =
    "Es läuft noch ein Download. Der neue Link wurde nicht geladen: Bitte nach dessen Ende nochmal „Laden“ drücken.";

// Wraps the calling window for the whole job; every line goes through it to the page.
class JobPage : public shell::Window {
 public:
  explicit JobPage(shell::WindowPtr window) : window_(std::move(window)) {}

  std::string label() const override { return window_->label(); }
  void eval(std::string script) override { window_->eval(std::move(script)); }
  void call_with_text(std::string function, std::string text) override;
  void navigate(std::string url) override { window_->navigate(std::move(url)); }

  // Whether the job reports to that window.
  bool shows_in(const shell::WindowPtr& window) const { return window == window_; }

  // UI thread: brings a page just loaded in the window into the running state and shows what
  // the job last told: its title, file, error and status. False, with nothing sent, once
  // the job has sent its end.
  bool catch_up(bool cancelled);

 private:
  void remember(std::string_view line);

  shell::WindowPtr window_;
  std::mutex mutex_;  // never held while a line goes to the window from the job's threads
  bool ended_ = false;
  std::string title_, file_, error_, status_;
};

// The shell's notice that a page finished loading in window (UI thread): a page that loads
// while a job runs there learns of it.
void page_loaded(const shell::App& app, const shell::WindowPtr& window);

}  // namespace kelvo_app::bridge
