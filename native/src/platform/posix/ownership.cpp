#include "platform/ownership.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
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

// The system's account database (files, or whatever the name service reads).
class SystemAccounts : public AccountDatabase {
 public:
  std::optional<std::uint32_t> primary_group(std::uint32_t user) const override {
    std::optional<std::uint32_t> group;
    look_up([&](char* data, std::size_t size) {
      passwd entry{};
      passwd* found = nullptr;
      const int error = ::getpwuid_r(user, &entry, data, size, &found);
      if (found) group = found->pw_gid;
      return error;
    });
    return group;
  }
  std::optional<std::vector<std::string>> group_members(std::uint32_t group_id) const override {
    std::optional<std::vector<std::string>> members;
    look_up([&](char* data, std::size_t size) {
      group entry{};
      group* found = nullptr;
      const int error = ::getgrgid_r(group_id, &entry, data, size, &found);
      members.reset();
      if (found) {
        members.emplace();
        for (char** member = found->gr_mem; member && *member; ++member) members->emplace_back(*member);
      }
      return error;
    });
    return members;
  }
  std::optional<std::uint32_t> user_id(const std::string& name) const override {
    std::optional<std::uint32_t> uid;
    look_up([&](char* data, std::size_t size) {
      passwd entry{};
      passwd* found = nullptr;
      const int error = ::getpwnam_r(name.c_str(), &entry, data, size, &found);
      if (found) uid = found->pw_uid;
      return error;
    });
    return uid;
  }
  bool each_account(const std::function<void(std::uint32_t, std::uint32_t)>& visit) const override {
    static std::mutex walking;  // getpwent keeps one cursor for the whole process
    std::lock_guard hold(walking);
    ::setpwent();
    bool whole = true;
    for (;;) {
      errno = 0;
      const passwd* entry = ::getpwent();
      if (!entry) {
        whole = errno == 0 || errno == ENOENT;  // a failed read proves nothing
        break;
      }
      visit(entry->pw_uid, entry->pw_gid);
    }
    ::endpwent();
    return whole;
  }
};

bool group_holds_only(const AccountDatabase& database, std::uint32_t group, std::uint32_t user) {
  const auto members = database.group_members(group);
  if (!members) return false;  // who is in it cannot be told
  for (const auto& member : *members)
    if (database.user_id(member) != user) return false;
  bool alone = true;
  const bool whole = database.each_account([&](std::uint32_t account, std::uint32_t primary) {
    if (primary == group && account != user) alone = false;
  });
  return whole && alone;
}

bool group_private(std::uint32_t group, const Accounts& accounts) {
  return accounts.primary_group == group && accounts.holds_only_user && accounts.holds_only_user(group);
}

// One entry of a POSIX ACL as the kernel hands it out in its extended attribute: after a
// header of one 32-bit version (2), entries of a 16-bit tag, 16-bit permissions and a 32-bit
// id, all little-endian.
struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;
  std::uint32_t id = 0;
};
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

std::uint32_t little_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The entries of one ACL attribute's value; nothing when it is no well-formed ACL.
std::optional<std::vector<AclEntry>> parse_acl(std::string_view value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || little_endian(bytes, 4) != kAclVersion) return std::nullopt;
  std::vector<AclEntry> entries;
  for (std::size_t at = 4; at < value.size(); at += 8)
    entries.push_back({static_cast<std::uint16_t>(little_endian(bytes + at, 2)),
                       static_cast<std::uint16_t>(little_endian(bytes + at + 2, 2)), little_endian(bytes + at + 4, 4)});
  return entries;
}

// One ACL of an entry (never followed through a link). Nothing: the entry has none, or its
// file system keeps none. An ACL that cannot be read or makes no sense comes back damaged.
struct Acl {
  std::vector<AclEntry> entries;
  bool damaged = false;
};
std::optional<Acl> read_acl(const fs::path& path, const char* attribute) {
  std::string value;
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = ::lgetxattr(path.c_str(), attribute, nullptr, 0);
    if (size < 0) break;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::lgetxattr(path.c_str(), attribute, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      auto entries = parse_acl(value);
      if (!entries) return Acl{{}, true};
      return Acl{std::move(*entries), false};
    }
    if (errno != ERANGE) break;  // grew in between: ask again
  }
  if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return std::nullopt;
  return Acl{{}, true};
}

std::uint16_t acl_perm(const Acl& acl, std::uint16_t tag, std::uint16_t otherwise) {
  for (const auto& entry : acl.entries)
    if (entry.tag == tag) return entry.perm;
  return otherwise;
}

// Whether a named entry of the ACL lets another account, or a group that is not the user's
// private one, write (within the mask).
bool acl_lets_others_write(const Acl& acl, const Accounts& accounts) {
  if (acl.damaged) return true;  // who may write cannot be told
  const std::uint16_t mask = acl_perm(acl, kAclMask, 07);
  for (const auto& entry : acl.entries) {
    if (!(entry.perm & mask & kAclWrite)) continue;
    if (entry.tag == kAclUser && entry.id != accounts.user && entry.id != 0) return true;
    if (entry.tag == kAclGroup && !group_private(entry.id, accounts)) return true;
  }
  return false;
}

// Why other accounts could change this entry (found at path without following it); nothing
// when they cannot.
std::optional<Reach> judge(const fs::path& path, const struct stat& info, bool last, const Accounts& accounts) {
  if (info.st_uid != accounts.user && info.st_uid != 0) return Reach::OtherOwner;
  if (S_ISLNK(info.st_mode)) return std::nullopt;  // a link's own mode means nothing
  if (!last && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) return std::nullopt;
  if (info.st_mode & S_IWOTH) return Reach::WritableByOthers;
  const auto acl = read_acl(path, "system.posix_acl_access");
  // With an ACL the group bits show its mask; the owning group's own entry says what it may.
  const bool group_writes = acl && !acl->damaged
                                ? (acl_perm(*acl, kAclGroupObj, 0) & acl_perm(*acl, kAclMask, 07) & kAclWrite)
                                : (info.st_mode & S_IWGRP);
  if (group_writes && !group_private(info.st_gid, accounts)) return Reach::SharedGroup;
  if (acl && acl_lets_others_write(*acl, accounts)) return Reach::AclWritable;
  if (S_ISDIR(info.st_mode)) {
    const auto inherited = read_acl(path, "system.posix_acl_default");
    if (inherited && acl_lets_others_write(*inherited, accounts)) return Reach::AclInherited;
  }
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

Accounts accounts_from(std::uint32_t user, std::shared_ptr<const AccountDatabase> database) {
  Accounts accounts;
  accounts.user = user;
  accounts.primary_group = database->primary_group(user);
  accounts.holds_only_user = [user, database = std::move(database)](std::uint32_t group) {
    return group_holds_only(*database, group, user);
  };
  return accounts;
}

Accounts system_accounts() { return accounts_from(::geteuid(), std::make_shared<SystemAccounts>()); }

PathReach reach(const fs::path& path, const Accounts& accounts) {
  std::error_code error;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, error);
  if (error || path.empty()) return {Reach::Missing, path};
  std::deque<std::string> rest;
  put_in_front(rest, absolute);
  fs::path at = "/";
  struct stat info{};
  if (::lstat("/", &info) != 0) return {Reach::Missing, at};
  if (auto why = judge(at, info, false, accounts)) return {*why, at};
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
    if (auto why = judge(next, info, false, accounts)) return {*why, next};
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
  if (auto why = judge(at, info, true, accounts)) return {*why, at};
  return {Reach::Private, at};
}

}  // namespace kelvo_app::platform
