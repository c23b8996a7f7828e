#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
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

}  // namespace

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

char path_list_separator() { return ':'; }

}  // namespace kelvo_app::platform
