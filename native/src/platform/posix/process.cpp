#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace kelvo_app::platform {
namespace {

// posix_spawn has no way to close inherited descriptors, so every descriptor
// created here is close-on-exec from birth; the file actions dup2 the pipe ends
// into place in the child, which clears the flag on the copies only.

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

class PipeStream final : public ReadStream {
 public:
  explicit PipeStream(int fd) : fd_(fd) {}
  ~PipeStream() override { ::close(fd_); }
  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }

 private:
  int fd_;
};

class PosixChild final : public Child {
 public:
  PosixChild(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  ~PosixChild() override {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    // An unwaited child would stay a zombie; reap it if it has already ended.
    std::lock_guard lock(mutex_);
    if (!reaped_) ::waitpid(pid_, nullptr, WNOHANG);
  }
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  std::unique_ptr<ReadStream> take_stdout() override { return take(out_fd_); }
  std::unique_ptr<ReadStream> take_stderr() override { return take(err_fd_); }
  int wait() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return status_;
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid_) return -1;
    reaped_ = true;
    if (WIFEXITED(raw)) status_ = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) status_ = 128 + WTERMSIG(raw);
    else status_ = -1;
    return status_;
  }

 private:
  std::unique_ptr<ReadStream> take(int& fd) {
    std::lock_guard lock(mutex_);
    if (fd < 0) return nullptr;
    auto stream = std::make_unique<PipeStream>(fd);
    fd = -1;
    return stream;
  }

  pid_t pid_;
  std::mutex mutex_;
  int out_fd_;
  int err_fd_;
  bool reaped_ = false;
  int status_ = -1;
};

struct Fds {
  int read = -1, write = -1;
  ~Fds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

bool make_pipe(Fds& fds, int* error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    *error = errno;
    return false;
  }
  fds.read = ends[0];
  fds.write = ends[1];
  return true;
}

// Builds "NAME=value" entries: the inherited environment with env_set applied.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& change : changes) replaced = replaced || change.first == name;
    if (!replaced) entries.push_back(std::move(entry));
  }
  // Later changes of the same name win.
  std::map<std::string, std::string> last;
  for (const auto& change : changes) last[change.first] = change.second;
  for (const auto& change : changes) {
    auto it = last.find(change.first);
    if (it == last.end()) continue;
    entries.push_back(it->first + "=" + it->second);
    last.erase(it);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Sets up one standard stream of the child; a pipe's ends land in pipe_fds.
bool stdio_action(posix_spawn_file_actions_t* actions, Stdio mode, int target, Fds& pipe_fds,
                  int* error) {
  switch (mode) {
    case Stdio::Inherit:
      return true;
    case Stdio::Null: {
      int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      int rc = posix_spawn_file_actions_addopen(actions, target, "/dev/null", flags, 0);
      if (rc != 0) *error = rc;
      return rc == 0;
    }
    case Stdio::Pipe: {
      if (!make_pipe(pipe_fds, error)) return false;
      int child_end = target == STDIN_FILENO ? pipe_fds.read : pipe_fds.write;
      int rc = posix_spawn_file_actions_adddup2(actions, child_end, target);
      if (rc != 0) *error = rc;
      return rc == 0;
    }
  }
  return true;
}

// Whether the group still has a member that is not a zombie. Killed members
// hold nothing once they are zombies, and reaping them is their parent's
// business (for orphans: init, which may be slow or absent in containers).
bool group_has_live_member(pid_t group) {
  if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool live = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // After the command's closing parenthesis: state, parent, group.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    long parent = 0, member_group = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &member_group) != 3) continue;
    if (member_group == group && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

}  // namespace

std::unique_ptr<Child> spawn(const SpawnOptions& options, std::string* error) {
  auto fail = [error](int code) -> std::unique_ptr<Child> {
    if (error != nullptr) *error = os_error_text(code);
    return nullptr;
  };

  std::vector<std::string> argv_texts;
  argv_texts.push_back(options.program.string());
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  auto argv = pointers(argv_texts);
  auto env_texts = child_environment(options.env_set);
  auto envp = pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail(rc);
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(rc);
  }
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  Fds in_pipe, out_pipe, err_pipe;
  int code = 0;
  if (!stdio_action(&actions, options.in, STDIN_FILENO, in_pipe, &code) ||
      !stdio_action(&actions, options.out, STDOUT_FILENO, out_pipe, &code) ||
      !stdio_action(&actions, options.err, STDERR_FILENO, err_pipe, &code)) {
    return fail(code);
  }

  if (!options.working_folder.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str()); rc != 0)
      return fail(rc);
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // Children start with an empty signal mask and default handlers, whatever
  // this process has blocked or ignored (a closed pipe must still end them).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv_texts[0].c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return fail(rc);

  // The parent keeps only its reading ends.
  int out_fd = out_pipe.read, err_fd = err_pipe.read;
  out_pipe.read = -1;
  err_pipe.read = -1;
  return std::make_unique<PosixChild>(pid, out_fd, err_fd);
}

void kill_tree(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;
  pid_t group = static_cast<pid_t>(pid);
  if (::kill(-group, SIGKILL) != 0) return;
  // SIGKILL is delivered asynchronously; wait a bounded time until no member runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (group_has_live_member(group) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kelvo_app::platform
