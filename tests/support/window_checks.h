#pragma once
// Checks of a window test that runs the real program: each prints "ok:" or "FAIL:" with
// what it checked, and the test's exit status counts the failures.
#include <cstdio>
#include <string>

namespace kelvo_test {

inline int& window_check_failures() {
  static int failures = 0;
  return failures;
}

inline bool expect(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++window_check_failures();
  return ok;
}

// The exit status of the test: 0 when every check held.
inline int window_checks_status() { return window_check_failures() == 0 ? 0 : 1; }

}  // namespace kelvo_test
