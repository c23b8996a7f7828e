#pragma once
// Temporary folders, executable scripts and an App for tests that run the
// download tools (or small scripts standing in for them).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "bridge/state.h"
#include "shell/app.h"
#include "support/patience.h"

namespace kelvo_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// What could be read; a read error (a /proc entry whose process just ended) ends it quietly.
inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return out.str();
}

// The names in a folder, sorted; empty when it cannot be read.
inline std::vector<std::string> folder_listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes a /bin/sh script and makes it executable. Scripts call external
// programs by absolute path: some tests run them with a PATH of our own.
// An existing entry is removed first, so a link is replaced, never written through.
inline void write_script(const std::filesystem::path& file, const std::string& body) {
  std::filesystem::remove(file);
  write_file(file, "#!/bin/sh\n" + body);
  ::chmod(file.c_str(), 0755);
}

// Arguments as a stand-in records them with printf '%s\0' "$@".
inline std::string nul_joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += arg + '\0';
  return text;
}

// Polls until done() holds; false when it never did within the limit (stretched by the
// machine's load, see support/patience.h).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Patience patience(limit);
  while (!done()) {
    if (patience.over()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True when the process has ended (gone, or a zombie nobody reaped yet).
inline bool process_ended(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z" || text.substr(close + 2, 1) == "X";
}

// Waits for a process that should be ending; when it is not, ends it, so that a pipe it
// holds closes and the test can finish and fail. True when it ended by itself.
inline bool ended_or_killed(long pid) {
  if (eventually([&] { return process_ended(pid); }, std::chrono::seconds(30))) return true;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  return false;
}

inline kelvo_app::shell::App make_app(const std::string& product = "Kelvo Downloader") {
  kelvo_app::shell::AppConfig config;
  config.package.name = product;
  kelvo_app::shell::App::StateMap states;
  states[std::type_index(typeid(kelvo_app::bridge::State))] = std::make_shared<kelvo_app::bridge::State>();
  return kelvo_app::shell::App::create(config, states, [](const std::string&) { return false; });
}

}  // namespace kelvo_test
