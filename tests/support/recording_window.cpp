/*
 * Turns the scripts a RecordingWindow recorded into TaskLines. Only calls of window.kelvoTask with
 * a single JSON string argument count. The waits block on the condition variable that eval and
 * navigate notify, and they re-check on every notification.
 */
#include "support/recording_window.h"

#include <nlohmann/json.hpp>

#include "support/patience.h"

namespace kelvo_test {

namespace {
// The whole call text up to the argument, guard included.
constexpr std::string_view kTaskPrefix = "window.kelvoTask&&window.kelvoTask(";
}

namespace {
std::vector<std::string> decode_lines(const std::vector<std::string>& scripts) {
  std::vector<std::string> out;
  for (const auto& s : scripts) {
    if (s.rfind(kTaskPrefix, 0) != 0 || s.back() != ')') continue;
    auto literal = s.substr(kTaskPrefix.size(), s.size() - kTaskPrefix.size() - 1);
    // Throws when the argument is not valid JSON or not a string.
    auto text = nlohmann::json::parse(literal).get<std::string>();
    // Only one trailing newline is removed.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(text);
  }
  return out;
}
}  // namespace

std::vector<std::string> RecordingWindow::lines() const { return decode_lines(scripts()); }

bool RecordingWindow::wait_for_line(const std::string& prefix,
                                    std::chrono::milliseconds timeout) const {
  // The check runs under the lock the wait releases, so no script slips in between.
  std::unique_lock lock(mutex_);
  // The predicate reads scripts_ directly; calling scripts() would lock mutex_ again while it is
  // held.
  return changed_.wait_for(lock, patient(timeout), [&] {
    for (const auto& l : decode_lines(scripts_))
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  });
}

bool RecordingWindow::wait_for_scripts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patient(timeout), [&] { return scripts_.size() >= count; });
}

}  // namespace kelvo_test
