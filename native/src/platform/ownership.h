#pragma once
// Whether what lies at a path, and every folder and link on the way to it, can be changed
// only by the user or the system: the test before running a program from there.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace kelvo_app::platform {

// What the test needs of the account database.
struct Accounts {
  std::uint32_t user = 0;                      // the account the program runs as
  std::optional<std::uint32_t> primary_group;  // its primary group, when the database names one
  // Whether no account but the user has the group as its primary group or is listed in it.
  std::function<bool(std::uint32_t group)> holds_only_user;
};
// The running user's, from the system's account database.
Accounts system_accounts();

enum class Reach {
  Private,           // only the user or root can change it
  Missing,           // some entry on the way does not exist (or a link cannot be read)
  OtherOwner,        // an entry belongs to another account
  SharedGroup,       // writable by a group that holds other accounts
  WritableByOthers,  // writable by everyone
  TooManyLinks,
};

struct PathReach {
  Reach reach = Reach::Private;
  std::filesystem::path where;  // the entry that decided it (the real path when Private)
};

// Walks the path from "/" one entry at a time, following every link (whose own owner
// counts too). Each entry belongs to the user or root; none is writable by a group other
// than the user's private one, nor by everyone. A folder on the way that is sticky may be
// writable (others cannot rename or remove what is not theirs there); the last entry never.
PathReach reach(const std::filesystem::path& path, const Accounts& accounts = system_accounts());

}  // namespace kelvo_app::platform
