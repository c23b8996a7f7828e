#pragma once
// One temporary home for a whole test program, set before the first folder lookup: GLib
// reads HOME and the XDG variables once.
#include <stdlib.h>

#include <filesystem>

#include "support/tool_stand_ins.h"

namespace kelvo_test {

inline const std::filesystem::path& test_home() {
  static TempDir home;
  static bool set = [] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    return true;
  }();
  (void)set;
  return home.path();
}

}  // namespace kelvo_test
