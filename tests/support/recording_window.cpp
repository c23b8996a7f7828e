#include "support/recording_window.h"

#include <nlohmann/json.hpp>

namespace kelvo_test {

namespace {
constexpr std::string_view kTaskPrefix = "window.kelvoTask&&window.kelvoTask(";
}

std::vector<std::string> RecordingWindow::lines() const {
  std::vector<std::string> out;
  for (const auto& s : scripts()) {
    if (s.rfind(kTaskPrefix, 0) != 0 || s.back() != ')') continue;
    auto literal = s.substr(kTaskPrefix.size(), s.size() - kTaskPrefix.size() - 1);
    auto text = nlohmann::json::parse(literal).get<std::string>();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(text);
  }
  return out;
}

bool RecordingWindow::wait_for_line(const std::string& prefix,
                                    std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) return true;
    std::unique_lock lock(mutex_);
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

bool RecordingWindow::wait_for_scripts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return scripts_.size() >= count; });
}

}  // namespace kelvo_test
