#include "bridge/job_page.h"

#include "bridge/report.h"
#include "bridge/state.h"

namespace kelvo_app::bridge {
namespace {

// The stage lines the page shows as "Wird fertig gemacht …".
bool stage_line(std::string_view line) {
  for (const char* stage : {"[Merger]", "[ExtractAudio]", "[VideoConvertor]", "[FixupM3u8]", "[VideoRemuxer]"})
    if (line.starts_with(stage)) return true;
  return false;
}

}  // namespace

void JobPage::remember(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (line.starts_with("END ")) {
    ended_ = true;
  } else if (line.starts_with("TITLE ")) {
    title_ = line;
    status_.clear();
  } else if (line.starts_with("FILE ")) {
    file_ = line;
  } else if (line.starts_with("ERR ") || line.starts_with("ERROR:")) {
    error_ = line;
  } else if (line.starts_with("PROG ") || line.starts_with("STAT ") || stage_line(line)) {
    status_ = line;
  }
}

void JobPage::call_with_text(std::string function, std::string text) {
  if (function == kTaskFunction) {
    std::string_view rest(text);
    for (auto lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
      remember(rest.substr(0, lf));
      rest.remove_prefix(lf + 1);
    }
  }
  // Remembered first: a page that catches up after this sees the line, or gets it after.
  window_->call_with_text(std::move(function), std::move(text));
}

bool JobPage::catch_up(bool cancelled) {
  // Held while the lines are handed over (the UI thread never waits there), so the job's end
  // cannot reach the page before them and leave it locked.
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  report_line(window_, cancelled ? std::string(kRunningLine) + " x" : std::string(kRunningLine));
  // After a cancel the page shows "Abgebrochen." and takes only an error or the end.
  for (const auto* line : {&title_, &file_, &error_, &status_})
    if (!line->empty() && (!cancelled || line == &error_)) report_line(window_, *line);
  return true;
}

void page_loaded(const shell::App& app, const shell::WindowPtr& window) {
  auto state = app.state<State>();
  if (!state || !state->job_running->load()) return;
  auto page = state->job_page->get();
  if (page && page->shows_in(window)) page->catch_up(state->cancelled->get());
}

}  // namespace kelvo_app::bridge
