#pragma once
// Environment variables a test changes, put back as they were when it ends: a later suite
// in the same process must not find TMPDIR or HOME pointing at a folder that was removed.
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_test {

class ScopedEnv {
 public:
  // Sets the variable to value (unsets it with nullopt) for the scope.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) : ScopedEnv(std::vector{name}) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Keeps the variables as they are now; the test may change them meanwhile.
  explicit ScopedEnv(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const char* value = ::getenv(name.c_str());
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kelvo_test
