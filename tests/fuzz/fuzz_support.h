#pragma once
// What several fuzz targets share: a window that only counts, a private scratch folder and
// a way to stop on a broken promise that every engine reports as a crash.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "shell/app.h"

namespace kelvo_fuzz {

class CountingWindow : public kelvo_app::shell::Window {
 public:
  std::string label() const override { return "main"; }
  void eval(std::string) override { ++scripts; }
  void navigate(std::string) override { ++navigations; }
  std::size_t scripts = 0, navigations = 0;
};

// A folder of this process's own below the temporary folder, made once and emptied between inputs.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() / ("kelvo-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("kelvo-fuzz-" + std::to_string(::getpid())),
                                  ignored);
    });
    return path;
  }();
  return folder;
}

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

}  // namespace kelvo_fuzz
