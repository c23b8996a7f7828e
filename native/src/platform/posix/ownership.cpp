#include "platform/ownership.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo_app::platform {

namespace {

namespace fs = std::filesystem;

constexpr int kLinkLimit = 40;  // as the kernel allows on one lookup

// Runs a reentrant database lookup with a buffer that grows while the entry does not fit.
template <class Lookup>
void look_up(Lookup lookup) {
  std::vector<char> buffer(16 * 1024);
  while (lookup(buffer.data(), buffer.size()) == ERANGE && buffer.size() < 1024 * 1024)
    buffer.resize(buffer.size() * 2);
}

std::optional<uid_t> uid_of(const char* name) {
  std::optional<uid_t> uid;
  look_up([&](char* data, std::size_t size) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwnam_r(name, &entry, data, size, &found);
    if (found) uid = found->pw_uid;
    return error;
  });
  return uid;
}

bool group_holds_only(gid_t group_id, uid_t user) {
  bool known = false, members_alone = true;
  std::vector<std::string> members;
  look_up([&](char* data, std::size_t size) {
    group entry{};
    group* found = nullptr;
    const int error = ::getgrgid_r(group_id, &entry, data, size, &found);
    known = found != nullptr;
    members.clear();
    for (char** member = found ? found->gr_mem : nullptr; member && *member; ++member) members.emplace_back(*member);
    return error;
  });
  if (!known) return false;  // who is in it cannot be told
  for (const auto& member : members) members_alone = members_alone && uid_of(member.c_str()) == user;
  if (!members_alone) return false;

  static std::mutex walking;  // getpwent keeps one cursor for the whole process
  std::lock_guard hold(walking);
  ::setpwent();
  bool alone = true;
  for (;;) {
    errno = 0;
    const passwd* entry = ::getpwent();
    if (!entry) {
      alone = alone && (errno == 0 || errno == ENOENT);  // a failed read proves nothing
      break;
    }
    if (entry->pw_gid == group_id && entry->pw_uid != user) alone = false;
  }
  ::endpwent();
  return alone;
}

// Why other accounts could change this entry; nothing when they cannot.
std::optional<Reach> judge(const struct stat& info, bool last, const Accounts& accounts) {
  if (info.st_uid != accounts.user && info.st_uid != 0) return Reach::OtherOwner;
  if (S_ISLNK(info.st_mode)) return std::nullopt;  // a link's own mode means nothing
  if (!last && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) return std::nullopt;
  if (info.st_mode & S_IWOTH) return Reach::WritableByOthers;
  if ((info.st_mode & S_IWGRP) &&
      !(accounts.primary_group == info.st_gid && accounts.holds_only_user && accounts.holds_only_user(info.st_gid)))
    return Reach::SharedGroup;
  return std::nullopt;
}

// The path's parts to walk, in order; "" and "." say nothing.
void put_in_front(std::deque<std::string>& rest, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path())
    if (!part.empty() && part != ".") parts.push_back(part.native());
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

}  // namespace

Accounts system_accounts() {
  Accounts accounts;
  const uid_t user = ::geteuid();
  accounts.user = user;
  look_up([&](char* data, std::size_t size) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(user, &entry, data, size, &found);
    if (found) accounts.primary_group = found->pw_gid;
    return error;
  });
  accounts.holds_only_user = [user](std::uint32_t group_id) { return group_holds_only(group_id, user); };
  return accounts;
}

PathReach reach(const fs::path& path, const Accounts& accounts) {
  std::error_code error;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, error);
  if (error || path.empty()) return {Reach::Missing, path};
  std::deque<std::string> rest;
  put_in_front(rest, absolute);
  fs::path at = "/";
  struct stat info{};
  if (::lstat("/", &info) != 0) return {Reach::Missing, at};
  if (auto why = judge(info, false, accounts)) return {*why, at};
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      at = at.parent_path();  // judged on the way down
      continue;
    }
    const fs::path next = at / name;
    if (::lstat(next.c_str(), &info) != 0) return {Reach::Missing, next};
    if (auto why = judge(info, false, accounts)) return {*why, next};
    if (!S_ISLNK(info.st_mode)) {
      at = next;
      continue;
    }
    if (++links > kLinkLimit) return {Reach::TooManyLinks, next};
    const fs::path target = fs::read_symlink(next, error);
    if (error) return {Reach::Missing, next};
    if (target.is_absolute()) at = "/";
    put_in_front(rest, target);
  }
  // The entry reached itself, without the leave a sticky folder on the way gets.
  if (::lstat(at.c_str(), &info) != 0) return {Reach::Missing, at};
  if (auto why = judge(info, true, accounts)) return {*why, at};
  return {Reach::Private, at};
}

}  // namespace kelvo_app::platform
