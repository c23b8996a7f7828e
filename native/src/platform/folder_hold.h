#pragma once
// A folder held by one holder at a time, across windows and programs. The system lets go
// of it when the holder's process ends in any way, so a folder that nobody holds was left
// by a program that has ended.
#include <filesystem>
#include <memory>

namespace kelvo_app::platform {

class FolderHold {
 public:
  // Why take() gave nothing.
  enum class Refusal {
    none,
    held_elsewhere,  // another holder has it
    no_locks,        // the file system holds nothing (a network share without its lock service)
    cannot_open,
  };
  // Holds folder (not following a link at its place); nothing when another holder has it,
  // the file system cannot hold it, or it cannot be opened.
  static std::unique_ptr<FolderHold> take(const std::filesystem::path& folder, Refusal* why = nullptr);
  explicit FolderHold(int fd) : fd_(fd) {}
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;
  ~FolderHold();

  // Whether path still names the held folder itself (not removed, not replaced).
  bool held_at(const std::filesystem::path& path) const;

 private:
  int fd_;
};

}  // namespace kelvo_app::platform
