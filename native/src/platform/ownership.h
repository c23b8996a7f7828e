#pragma once
// Whether what lies at a path, and every folder and link on the way to it, can be changed
// only by the user or the system: the test before running a program from there.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_app::platform {

// What the group check reads of an account database: the system's, or a test's own.
class AccountDatabase {
 public:
  virtual ~AccountDatabase() = default;
  // The account's primary group; nothing when the database does not know the account.
  virtual std::optional<std::uint32_t> primary_group(std::uint32_t user) const = 0;
  // The names the group lists as its members; nothing when the group is unknown.
  virtual std::optional<std::vector<std::string>> group_members(std::uint32_t group) const = 0;
  // The id of the account with this name; nothing when there is none.
  virtual std::optional<std::uint32_t> user_id(const std::string& name) const = 0;
  // Calls visit with every account's id and primary group; false when the list could not
  // be read to its end.
  virtual bool each_account(const std::function<void(std::uint32_t user, std::uint32_t group)>& visit) const = 0;
};

// What the test needs of the account database.
struct Accounts {
  std::uint32_t user = 0;                      // the account the program runs as
  std::optional<std::uint32_t> primary_group;  // its primary group, when the database names one
  // Whether no account but the user has the group as its primary group or is listed in it.
  std::function<bool(std::uint32_t group)> holds_only_user;
};
// The user's, as the database tells them.
Accounts accounts_from(std::uint32_t user, std::shared_ptr<const AccountDatabase> database);
// The running user's, from the system's account database.
Accounts system_accounts();

enum class Reach {
  Private,           // only the user or root can change it
  Missing,           // some entry on the way does not exist (or a link cannot be read)
  OtherOwner,        // an entry belongs to another account
  SharedGroup,       // writable by a group that holds other accounts
  WritableByOthers,  // writable by everyone
  AclWritable,       // its access ACL lets another account or group write it
  AclInherited,      // a folder whose default ACL lets another account or group write what is made in it
  TooManyLinks,
};

struct PathReach {
  Reach reach = Reach::Private;
  std::filesystem::path where;  // the entry that decided it (the real path when Private)
};

// Walks the path from "/" one entry at a time, following every link (whose own owner
// counts too). Each entry belongs to the user or root; none is writable by a group other
// than the user's private one, nor by everyone, nor through an ACL entry naming another
// account or such a group; no folder passes such an entry on through its default ACL. A
// folder on the way that is sticky may be writable (others cannot rename or remove what is
// not theirs there); the last entry never.
PathReach reach(const std::filesystem::path& path, const Accounts& accounts = system_accounts());

}  // namespace kelvo_app::platform
