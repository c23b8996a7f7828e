#include "platform/folder_hold.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo_app::platform {

std::unique_ptr<FolderHold> FolderHold::take(const std::filesystem::path& folder, Refusal* why) {
  Refusal refusal = Refusal::none;
  if (why == nullptr) why = &refusal;
  // Close-on-exec: a child that outlives us (an opened file manager) must not keep holding it.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = Refusal::cannot_open;
    return nullptr;
  }
  int taken;
  do {
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    // ENOLCK (NFS without its lock service), ENOSYS, EOPNOTSUPP (some FUSE file systems):
    // any answer but "taken" means that nothing can be held there.
    *why = errno == EWOULDBLOCK ? Refusal::held_elsewhere : Refusal::no_locks;
    ::close(fd);
    return nullptr;
  }
  *why = Refusal::none;
  return std::make_unique<FolderHold>(fd);
}

FolderHold::~FolderHold() { ::close(fd_); }

bool FolderHold::held_at(const std::filesystem::path& path) const {
  struct stat held{}, named{};
  if (::fstat(fd_, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino && held.st_nlink > 0;
}

}  // namespace kelvo_app::platform
