#include "platform/files.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <glib.h>

#include <cstdlib>

namespace kelvo_app::platform {

namespace {

std::optional<std::filesystem::path> absolute_env_folder(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;  // relative values are to be ignored
  return path;
}

timespec to_timespec(FileTime time) {
  auto since = time.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>(nanos.count());
  return ts;
}

// The text as a C string; nothing when it holds NUL (the name would end early).
std::optional<std::string> c_name(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

// Without openat2 (older kernels, strict seccomp filters): one component at a time,
// following no link at all.
int open_walk(int dir, const std::string& relative, int flags, mode_t mode) {
  int current = dir;
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part == "..") {
      if (current != dir) ::close(current);
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string::npos) {
      const int fd = ::openat(current, part.empty() ? "." : part.c_str(), flags | O_NOFOLLOW, mode);
      if (current != dir) ::close(current);
      return fd;
    }
    if (!part.empty() && part != ".") {
      const int next = ::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (current != dir) ::close(current);
      if (next < 0) return -1;
      current = next;
    }
    start = slash + 1;
  }
}

// relative opened below dir without leaving it.
int open_beneath(int dir, std::string_view relative, int flags, mode_t mode = 0) {
  auto name = c_name(relative);
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  if (name->empty()) name->push_back('.');
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, name->c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS || errno == EPERM) break;
    return -1;
  }
  return open_walk(dir, *name, flags | O_CLOEXEC, mode);
}

}  // namespace

WriteFile::~WriteFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool WriteFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd_, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

bool WriteFile::close() {
  const int fd = fd_;
  fd_ = -1;
  return fd >= 0 && ::close(fd) == 0;
}

std::unique_ptr<Folder> Folder::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? nullptr : std::make_unique<Folder>(fd);
}

Folder::~Folder() { ::close(fd_); }

std::unique_ptr<Folder> Folder::folder(std::string_view relative) const {
  const int fd = open_beneath(fd_, relative, O_RDONLY | O_DIRECTORY);
  return fd < 0 ? nullptr : std::make_unique<Folder>(fd);
}

std::unique_ptr<WriteFile> Folder::create(std::string_view relative) const {
  const int fd = open_beneath(fd_, relative, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  return fd < 0 ? nullptr : std::make_unique<WriteFile>(fd);
}

bool Folder::rename(std::string_view from, std::string_view to) const {
  auto old_name = c_name(from), new_name = c_name(to);
  if (!old_name || !new_name || old_name->find('/') != std::string::npos ||
      new_name->find('/') != std::string::npos)
    return false;
  return ::renameat(fd_, old_name->c_str(), fd_, new_name->c_str()) == 0;
}

bool Folder::remove(std::string_view name) const {
  auto entry = c_name(name);
  if (!entry || entry->find('/') != std::string::npos) return false;
  return ::unlinkat(fd_, entry->c_str(), 0) == 0;
}

std::optional<std::string> env_var(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_folder() { return absolute_env_folder("HOME"); }

std::filesystem::path temp_folder() {
  if (auto dir = absolute_env_folder("TMPDIR")) return *dir;
  return "/tmp";
}

std::optional<std::filesystem::path> user_data_folder() {
  if (auto dir = absolute_env_folder("XDG_DATA_HOME")) return *dir;
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_videos_folder() {
  // GLib caches the user-dirs file; reload so every request sees the current one.
  g_reload_user_special_dirs_cache();
  const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
  if (videos != nullptr && g_utf8_validate(videos, -1, nullptr) && videos[0] == '/')
    return std::filesystem::path(videos);
  if (auto home = home_folder()) return *home / "Videos";
  return std::nullopt;
}

FileTime now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return FileTime(std::chrono::duration_cast<FileTime::duration>(since));
}

std::optional<FileTime> last_write_time(const std::filesystem::path& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  auto since = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return FileTime(std::chrono::duration_cast<FileTime::duration>(since));
}

bool set_last_write_time(const std::filesystem::path& path, FileTime time) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1] = to_timespec(time);
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool make_executable(const std::filesystem::path& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return false;
  return chmod(path.c_str(), info.st_mode | S_IXUSR | S_IXGRP | S_IXOTH) == 0;
}

std::optional<std::filesystem::path> make_unique_folder(const std::filesystem::path& parent,
                                                        const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

MoveOutcome move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return MoveOutcome::moved;
  if (errno == EEXIST) return MoveOutcome::name_taken;
  if (errno != EINVAL && errno != ENOSYS) return MoveOutcome::failed;
  // A file system without the no-replace rename: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? MoveOutcome::name_taken : MoveOutcome::failed;
  ::unlink(from.c_str());
  return MoveOutcome::moved;
}

char path_list_separator() { return ':'; }

}  // namespace kelvo_app::platform
