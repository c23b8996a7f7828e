#pragma once
// Child processes: argument lists (never a shell), environment changes,
// standard streams, process groups, waiting and killing a whole tree.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_app::platform {

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  std::filesystem::path program;            // run as given, no PATH search
  std::vector<std::string> args;            // arguments after the program name
  // Variables set (or replaced) on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env_set;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Where the child starts; empty: this program's own current folder.
  std::filesystem::path working_folder;
  // The child leads a new process group, so kill_tree() reaches everything it starts.
  bool own_group = true;
};

// Reading end of a child's output pipe.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Bytes read (> 0), 0 at end of stream, -1 on a failure. Retries EINTR itself.
  virtual std::ptrdiff_t read(char* buffer, std::size_t size) = 0;
};

class Child {
 public:
  virtual ~Child() = default;
  virtual std::uint32_t pid() const = 0;
  // Present only for streams spawned as Stdio::Pipe; each may be taken once.
  virtual std::unique_ptr<ReadStream> take_stdout() = 0;
  virtual std::unique_ptr<ReadStream> take_stderr() = 0;
  // Waits for the child's end: its exit code, 128 + signal when killed, -1 on failure.
  virtual int wait() = 0;
};

// Starts a child. On failure returns nullptr and, when given, fills *error.
std::unique_ptr<Child> spawn(const SpawnOptions& options, std::string* error = nullptr);

// Ends the process group led by pid (the child and everything it started) with
// SIGKILL and waits a bounded time for the group to be gone. Failures are ignored.
void kill_tree(std::uint32_t pid);

}  // namespace kelvo_app::platform
