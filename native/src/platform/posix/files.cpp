/*
 * Implements the platform file layer on POSIX systems. Folder objects wrap an open directory
 * descriptor, and every operation names entries relative to it: nested paths go through
 * open_beneath, which uses openat2 with RESOLVE_BENEATH and otherwise walks one component at a
 * time; single names go through entry_name. Whole-file replacement writes a hidden O_EXCL file,
 * closes it and renames it over the target. The user's home, data and videos folders come from
 * environment variables, the password database and GLib. Times convert between FileTime and
 * timespec, and moves never overwrite an existing name.
 */
#include "platform/files.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <pwd.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace kelvo_app::platform {

namespace {

// Unset, empty, non-UTF-8 (env_var refuses those) or relative values give nothing, so callers fall
// back to their next source.
std::optional<std::filesystem::path> absolute_env_folder(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;  // relative values are to be ignored
  return path;
}

// Seconds are floored, so tv_nsec stays in [0, 1e9) even before the epoch: -1.25 s becomes tv_sec
// -2 and tv_nsec 750000000.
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
  // The system calls read names only up to the first NUL, so "a\0b" would silently name "a".
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

// One entry of a folder: no separator, not empty, no NUL.
std::optional<std::string> entry_name(std::string_view text) {
  auto name = c_name(text);
  // Refusing '/' keeps the name one level below the folder for the *at calls that take it.
  if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  return name;
}

// A hidden name nobody can guess ahead of us.
std::string private_name() {
  // Eight bytes give sixteen hex digits; if getrandom returns fewer, the steady clock's tick count
  // fills the bytes instead, and the O_EXCL retries in create_private cover a repeated name.
  unsigned char random[8] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(random, &ticks, sizeof random);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".kelvo-";
  for (unsigned char byte : random) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0x0f];
  }
  return name + ".tmp";
}

// Without openat2 (older kernels, strict seccomp filters): one component at a time,
// following no link at all.
int open_walk(int dir, const std::string& relative, int flags, mode_t mode) {
  // current starts as the caller's dir, which is never closed here; each descriptor opened on the
  // way is closed as soon as the next one is open or the walk ends.
  int current = dir;
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? slash : slash - start);
    // '..' anywhere fails with EXDEV, the error openat2 gives when RESOLVE_BENEATH would leave
    // dir, so callers see one failure either way.
    if (part == "..") {
      if (current != dir) ::close(current);
      errno = EXDEV;
      return -1;
    }
    // The last part gets the caller's flags plus O_NOFOLLOW; an empty last part opens '.'.
    // Example: "a/b/" opens a, then b, then '.' inside b.
    if (slash == std::string::npos) {
      const int fd = ::openat(current, part.empty() ? "." : part.c_str(), flags | O_NOFOLLOW, mode);
      if (current != dir) ::close(current);
      return fd;
    }
    // Empty parts from doubled slashes and '.' keep the current folder; middle parts open as
    // O_PATH directories without following, so a link or file there fails the walk.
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
  // An empty path reopens dir itself as '.'.
  if (name->empty()) name->push_back('.');
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode without O_CREAT, so the mode is passed only when creating.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // Links may resolve as long as they stay below dir; /proc-style magic links are refused.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, name->c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EINTR and EAGAIN retry; ENOSYS (no openat2) and EPERM (a seccomp filter) switch to the walk;
    // any other error, such as EXDEV on an escape, is returned.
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

bool WriteFile::write(const char* data, std::size_t size) { return write_pieces(data, size, size); }

bool WriteFile::write_pieces(const char* data, std::size_t size, std::size_t piece) {
  // With data left, a zero piece would build only empty iovecs and writev would never advance, so
  // it is refused up front.
  if (size > 0 && piece == 0) return false;
  constexpr std::size_t kMaxPieces = 64;  // well below IOV_MAX
  iovec pieces[kMaxPieces];
  while (size > 0) {
    std::size_t count = 0, batch = 0;
    // Each round offers at most 64 pieces: with piece 4096 and size 300000, the first writev gets
    // 262144 bytes and the next round the remaining 37856.
    for (; count < kMaxPieces && batch < size; ++count) {
      const std::size_t length = std::min(piece, size - batch);
      pieces[count] = {const_cast<char*>(data + batch), length};
      batch += length;
    }
    const ssize_t done = ::writev(fd_, pieces, static_cast<int>(count));
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write: the rest goes in the next round, from where the system stopped.
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

bool WriteFile::close() {
  // fd_ is cleared first, so the destructor never closes the number again even when close fails; a
  // second close() returns false.
  const int fd = fd_;
  fd_ = -1;
  return fd >= 0 && ::close(fd) == 0;
}

std::unique_ptr<Folder> Folder::open(const std::filesystem::path& path) {
  // Unlike the relative openers, this follows links anywhere along the path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? nullptr : std::make_unique<Folder>(fd);
}

Folder::~Folder() { ::close(fd_); }

std::unique_ptr<Folder> Folder::folder(std::string_view relative) const {
  const int fd = open_beneath(fd_, relative, O_RDONLY | O_DIRECTORY);
  return fd < 0 ? nullptr : std::make_unique<Folder>(fd);
}

std::unique_ptr<WriteFile> Folder::create_new(std::string_view relative, NewFile kind) const {
  // The umask still narrows these modes.
  const mode_t mode = kind == NewFile::Program ? 0755 : 0666;
  // O_EXCL fails with EEXIST when anything, even a dangling link, has the name; O_NOFOLLOW refuses
  // a link as the last part.
  const int fd = open_beneath(fd_, relative, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  return fd < 0 ? nullptr : std::make_unique<WriteFile>(fd);
}

EntryKind Folder::entry_kind(std::string_view name) const {
  auto entry = entry_name(name);
  struct stat info{};
  // A link is reported as Link, never as its target; an invalid name counts as Missing.
  if (!entry || ::fstatat(fd_, entry->c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Missing;
  if (S_ISREG(info.st_mode)) return EntryKind::File;
  if (S_ISLNK(info.st_mode)) return EntryKind::Link;
  if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

std::optional<Folder::PrivateFile> Folder::create_private() const {
  // Up to eight fresh names are tried; only EEXIST moves on, and any other error ends at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string fresh = private_name();
    const int fd = ::openat(fd_, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return PrivateFile{std::move(fresh), std::make_unique<WriteFile>(fd)};
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool Folder::write_replacing(std::string_view name, std::string_view bytes) const {
  auto entry = entry_name(name);
  // Sockets, devices and fifos (Other) are refused, here and again right before the rename.
  if (!entry || entry_kind(*entry) == EntryKind::Other) return false;
  auto fresh = create_private();
  if (!fresh) return false;
  // The new bytes go to the hidden file first, so readers of name see either the old content or
  // all of the new.
  const bool written = fresh->file->write(bytes.data(), bytes.size());
  // The file is always closed before the rename, so a failed close counts as a failed write; on
  // any failure the hidden file is unlinked and name stays as it was.
  if (fresh->file->close() && written && entry_kind(*entry) != EntryKind::Other &&
      ::renameat(fd_, fresh->name.c_str(), fd_, entry->c_str()) == 0)
    return true;
  ::unlinkat(fd_, fresh->name.c_str(), 0);
  return false;
}

bool Folder::rename(std::string_view from, std::string_view to) const {
  auto old_name = entry_name(from), new_name = entry_name(to);
  return old_name && new_name && ::renameat(fd_, old_name->c_str(), fd_, new_name->c_str()) == 0;
}

bool Folder::remove(std::string_view name) const {
  auto entry = entry_name(name);
  // Flag 0 removes files and links only; a folder fails.
  return entry && ::unlinkat(fd_, entry->c_str(), 0) == 0;
}

std::optional<std::string> env_var(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Values that are not valid UTF-8 count as unset.
  if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_env_folder("HOME")) return home;
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit: the buffer doubles from 16 KiB up to 1 MiB before the
  // lookup gives up.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < 1024 * 1024)
    buffer.resize(buffer.size() * 2);
  // The database's home must be absolute and UTF-8, like HOME.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/' ||
      !g_utf8_validate(found->pw_dir, -1, nullptr))
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> user_data_folder() {
  if (auto dir = absolute_env_folder("XDG_DATA_HOME")) return *dir;
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_videos_folder() {
  // GLib caches the user-dirs file; reload so every request sees the current one. A reload
  // frees the text an earlier answer pointed into: saves and jobs ask from threads of their
  // own, so one at a time, and the answer is copied before the next may reload.
  static std::mutex cache;
  std::optional<std::filesystem::path> found;
  {
    std::lock_guard<std::mutex> lock(cache);
    g_reload_user_special_dirs_cache();
    const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
    // Only an absolute UTF-8 path is copied out, and it is copied while the lock is still held.
    if (videos != nullptr && g_utf8_validate(videos, -1, nullptr) && videos[0] == '/') found.emplace(videos);
  }
  if (found) return found;
  // HOME/Videos is returned without checking that it exists.
  if (auto home = home_folder()) return *home / "Videos";
  return std::nullopt;
}

FileTime now() {
  timespec ts{};
  // Counts from the same Unix epoch as the st_mtim values below, so now() and last_write_time
  // compare directly.
  clock_gettime(CLOCK_REALTIME, &ts);
  auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return FileTime(std::chrono::duration_cast<FileTime::duration>(since));
}

std::optional<FileTime> last_write_time(const std::filesystem::path& path) {
  struct stat info{};
  // lstat gives a link's own time, not its target's.
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  auto since = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return FileTime(std::chrono::duration_cast<FileTime::duration>(since));
}

bool set_last_write_time(const std::filesystem::path& path, FileTime time) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1] = to_timespec(time);
  // AT_SYMLINK_NOFOLLOW sets a link's own time, matching last_write_time.
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool runnable_file(const std::filesystem::path& path) {
  struct stat info{};
  // stat follows links, so a link to a non-empty regular file with the owner's execute bit counts;
  // an empty file never does.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
         (info.st_mode & S_IXUSR);
}

std::optional<std::filesystem::path> make_unique_folder(const std::filesystem::path& parent,
                                                        const std::string& prefix) {
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700; pattern then
  // holds the real name.
  std::string pattern = (parent / (prefix + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

MoveOutcome move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE checks and moves in one step, so an existing target is never overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return MoveOutcome::moved;
  if (errno == EEXIST) return MoveOutcome::name_taken;
  // EINVAL: a file system without it (NFS, some FUSE); ENOSYS: an older kernel; EPERM: a
  // seccomp profile that refuses the call. A hard link is just as exclusive.
  if (errno != EINVAL && errno != ENOSYS && errno != EPERM) return MoveOutcome::failed;
  // link fails with EEXIST on a taken name just as the rename would; until from is unlinked, the
  // file has both names.
  if (::link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? MoveOutcome::name_taken : MoveOutcome::failed;
  if (::unlink(from.c_str()) != 0) {
    // Not moved after all (a sticky folder): the file stays where it was, once.
    ::unlink(to.c_str());
    return MoveOutcome::failed;
  }
  return MoveOutcome::moved;
}

// Separates the entries of PATH-style lists.
char path_list_separator() { return ':'; }

}  // namespace kelvo_app::platform
