#pragma once
// How long a test waits for the machine. Every budget is set for a quiet machine; while
// more work is runnable than there are processors (parallel builds and tests), each step
// takes longer by about that ratio, and so may the wait.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>

namespace kelvo_test {

// Runnable work per processor, from 1 (a quiet machine) to 8: the load average of the last
// minute, or the work runnable right now when that is more (the average lags behind a
// burst of work that just began).
inline double load_factor() {
  double average = 0, five = 0, fifteen = 0;
  long runnable = 0;  // "3/400": runnable of all
  std::ifstream("/proc/loadavg") >> average >> five >> fifteen >> runnable;
  const double processors = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  // The reader itself counts as runnable.
  const double work = std::max(average, static_cast<double>(runnable - 1));
  return std::clamp(work / processors, 1.0, 8.0);
}

// A quiet machine's budget, stretched by the machine's load now.
inline std::chrono::milliseconds patient(std::chrono::milliseconds budget) {
  return std::chrono::milliseconds(std::llround(static_cast<double>(budget.count()) * load_factor()));
}

// The same, in whole seconds, for timers that count seconds.
inline unsigned patient_seconds(std::chrono::seconds budget) {
  return static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(patient(budget)).count());
}

// Waits for a condition with a budget that follows the load: the load is looked at again
// when the budget runs out, as it may have grown meanwhile.
class Patience {
 public:
  explicit Patience(std::chrono::milliseconds budget)
      : budget_(budget), start_(std::chrono::steady_clock::now()), deadline_(start_ + patient(budget)) {}
  bool over() {
    if (std::chrono::steady_clock::now() <= deadline_) return false;
    deadline_ = start_ + patient(budget_);
    return std::chrono::steady_clock::now() > deadline_;
  }

 private:
  std::chrono::milliseconds budget_;
  std::chrono::steady_clock::time_point start_, deadline_;
};

}  // namespace kelvo_test
