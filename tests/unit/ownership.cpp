/*
 * Tests reach, which follows a path through its folders and links to the target and reports
 * whether anyone besides the user and root could change what it leads to, together with the place
 * that allows it. Also tests accounts_from, which decides from an account database whether a group
 * holds only the user. PathReach builds each case's tree in an emptied temporary base, sets modes
 * and, under root, owners, then compares the Reach and the reported place. Cases that need other
 * owners skip without root, and ACL cases skip where ACLs cannot be set.
 */
#include "platform/ownership.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "support/acl.h"
#include "support/tool_stand_ins.h"

namespace {

namespace fs = std::filesystem;
using kelvo_app::platform::AccountDatabase;
using kelvo_app::platform::Accounts;
using kelvo_app::platform::Reach;
using kelvo_test::TempDir;

// Root plays an ordinary user here, so that what root owns counts as the system's.
const std::uint32_t kUser = ::geteuid() == 0 ? 4242 : ::geteuid();
// An account id that owns nothing here. Giving entries to it needs root.
const std::uint32_t kOther = 4343;

class PathReach : public ::testing::Test {
 protected:
  // The user's own entry with the given mode; a link gets no mode of its own.
  void own(const fs::path& path, std::optional<fs::perms> mode, std::uint32_t owner = kUser) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
    if (mode) fs::permissions(path, *mode);
  }
  fs::path folder(const fs::path& path, fs::perms mode = fs::perms(0755)) {
    fs::create_directories(path);
    own(path, mode);
    return path;
  }
  fs::path tool(const fs::path& path, fs::perms mode = fs::perms(0755)) {
    kelvo_test::write_file(path, "#!/bin/sh\n");
    own(path, mode);
    return path;
  }
  fs::path link(const fs::path& path, const fs::path& target, std::uint32_t owner = kUser) {
    fs::create_symlink(target, path);
    own(path, std::nullopt, owner);
    return path;
  }
  // Files made here carry the process's group; the tests name it the user's primary one.
  static Accounts accounts(bool group_private, std::optional<std::uint32_t> primary = ::getegid()) {
    return {kUser, primary, [group_private](std::uint32_t) { return group_private; }};
  }

  // where is called only after build has made the tree, because one case's fs::canonical needs the
  // path to exist.
  struct Case {
    const char* what;
    std::function<fs::path()> build;  // the path to judge, made in an empty base
    Accounts accounts;
    Reach reach;
    std::function<fs::path()> where;
  };
  template <std::size_t N>
  void judge_all(const Case (&cases)[N]) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Clears the contents of base but keeps the folder itself, which TempDir owns.
      for (const auto& item : fs::directory_iterator(base)) fs::remove_all(item.path());
      const fs::path judged = c.build();
      const auto found = kelvo_app::platform::reach(judged, c.accounts);
      EXPECT_EQ(found.reach, c.reach);
      EXPECT_EQ(found.where, c.where());
    }
  }

  // temp is declared before base, so it is constructed first and base can copy its path.
  TempDir temp;
  fs::path base = temp.path();
};

// Write by the user, by the user's own private primary group, or by root counts as Private. Group
// write counts as SharedGroup when the group holds others, is not the primary one, or there is no
// primary group. World write anywhere on the way counts, except below a sticky folder. The sticky
// bit does not protect the sticky folder itself. where names the first step that fails: the
// folder, or the tool itself.
TEST_F(PathReach, OnlyTheUserOrRootCanChangeTheWay) {
  const auto tools = [&] { return folder(base / "tools"); };
  const Case cases[] = {
      {"own tool in an own folder", [&] { return tool(tools() / "ffmpeg"); }, accounts(true), Reach::Private,
       [&] { return base / "tools" / "ffmpeg"; }},
      {"folder writable by the user's private group",
       [&] { return tool(folder(base / "tools", fs::perms(0775)) / "ffmpeg", fs::perms(0775)); }, accounts(true),
       Reach::Private, [&] { return base / "tools" / "ffmpeg"; }},
      {"folder writable by a group that holds someone else",
       [&] { return tool(folder(base / "tools", fs::perms(0775)) / "ffmpeg"); }, accounts(false),
       Reach::SharedGroup, [&] { return base / "tools"; }},
      {"tool writable by a group that holds someone else", [&] { return tool(tools() / "ffmpeg", fs::perms(0775)); },
       accounts(false), Reach::SharedGroup, [&] { return base / "tools" / "ffmpeg"; }},
      {"writable by a group alone but not the user's primary one",
       [&] { return tool(folder(base / "tools", fs::perms(0775)) / "ffmpeg"); }, accounts(true, ::getegid() + 1),
       Reach::SharedGroup, [&] { return base / "tools"; }},
      {"writable by a group while the user has no primary one",
       [&] { return tool(folder(base / "tools", fs::perms(0775)) / "ffmpeg"); }, accounts(true, std::nullopt),
       Reach::SharedGroup, [&] { return base / "tools"; }},
      // "/bin" is itself a link on a merged system; every step is root's.
      {"a link to root's program", [&] { return link(tools() / "ffmpeg", "/bin/sh"); }, accounts(false),
       Reach::Private, [] { return fs::canonical("/bin/sh"); }},
      {"a folder above writable by everyone",
       [&] { return tool(folder(folder(base / "open", fs::perms(0777)) / "tools") / "ffmpeg"); }, accounts(true),
       Reach::WritableByOthers, [&] { return base / "open"; }},
      {"a folder above writable by everyone but sticky",
       [&] { return tool(folder(folder(base / "sticky", fs::perms(01777)) / "tools") / "ffmpeg"); },
       accounts(true), Reach::Private, [&] { return base / "sticky" / "tools" / "ffmpeg"; }},
      {"the folder itself sticky and writable by everyone", [&] { return folder(base / "tools", fs::perms(01777)); },
       accounts(true), Reach::WritableByOthers, [&] { return base / "tools"; }},
      {"a link into a folder everyone may write",
       [&] {
         tool(folder(base / "open", fs::perms(0777)) / "ffmpeg");
         return link(tools() / "ffmpeg", base / "open" / "ffmpeg");
       },
       accounts(true), Reach::WritableByOthers, [&] { return base / "open"; }},
      {"a relative link with '..' judged where it really leads",
       [&] {
         tool(folder(folder(base / "open", fs::perms(0777)) / "inner") / "ffmpeg");
         tool(folder(tools() / "inner") / "ffmpeg");  // where the path's own text leads
         link(base / "tools" / "in", "../open/inner");
         // Following the text, ".." would lead back into tools/inner, which is private. reach
         // resolves the link "in" first and then applies "..", so it judges open/inner and finds
         // open writable by everyone.
         return base / "tools" / "in" / ".." / "inner" / "ffmpeg";
       },
       accounts(true), Reach::WritableByOthers, [&] { return base / "open"; }},
      {"a loop of links",
       [&] {
         // a and b point at each other, so resolution never ends. reach gives up with TooManyLinks
         // at the path it was given.
         link(tools() / "a", "b");
         return link(base / "tools" / "b", "a");
       },
       accounts(true), Reach::TooManyLinks, [&] { return base / "tools" / "b"; }},
      {"missing", [&] { return tools() / "ffmpeg"; }, accounts(true), Reach::Missing,
       [&] { return base / "tools" / "ffmpeg"; }},
  };
  judge_all(cases);
}

// Needs root to hand entries to kOther. An entry owned by another account gives OtherOwner at that
// entry, whether it is the tool, a folder above it, or a link that sits in a sticky folder.
TEST_F(PathReach, AnotherAccountsEntriesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving an entry to another account needs root";
  struct Case {
    const char* what;
    std::function<fs::path()> build;
    fs::path where;
  };
  const Case cases[] = {
      {"the tool", [&] {
         const auto file = tool(folder(base / "tools") / "ffmpeg");
         own(file, std::nullopt, kOther);
         return file;
       },
       base / "tools" / "ffmpeg"},
      {"a folder above", [&] {
         folder(base / "theirs");
         own(base / "theirs", std::nullopt, kOther);
         return tool(folder(base / "theirs" / "tools") / "ffmpeg");
       },
       base / "theirs"},
      // In a sticky folder the owner of a link may point it elsewhere at any time.
      {"a link in a sticky folder", [&] {
         tool(folder(base / "real") / "ffmpeg");
         link(folder(base / "sticky", fs::perms(01777)) / "tools", base / "real", kOther);
         return base / "sticky" / "tools" / "ffmpeg";
       },
       base / "sticky" / "tools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& item : fs::directory_iterator(base)) fs::remove_all(item.path());
    const auto found = kelvo_app::platform::reach(c.build(), accounts(true));
    EXPECT_EQ(found.reach, Reach::OtherOwner);
    EXPECT_EQ(found.where, c.where);
  }
}

// Write granted through an ACL counts as the mode bits' would; the ACL's own entry for the
// owning group decides, not the group bits that show its mask.
TEST_F(PathReach, AclEntriesThatLetOthersWriteAreRefused) {
  // acls_unavailable returns a reason when ACLs cannot be set in base, and the test then skips
  // with it.
  if (auto why = kelvo_test::acls_unavailable(base)) GTEST_SKIP() << *why;
  const std::string other = std::to_string(kOther), user = std::to_string(kUser);
  const auto tool_with = [&](const std::string& acl) {
    const auto file = tool(folder(base / "tools") / "ffmpeg");
    kelvo_test::set_acl(file, acl);
    return file;
  };
  const auto the_tool = [&] { return base / "tools" / "ffmpeg"; };
  // A named user's write counts unless the mask removes it. A named group's write counts only when
  // that group holds others. A default ACL on the folder counts as AclInherited at the folder, and
  // only when it passes on write.
  const Case cases[] = {
      {"another user may write the tool", [&] { return tool_with("-m u:" + other + ":rwx"); }, accounts(true),
       Reach::AclWritable, the_tool},
      {"another user may read and run it only", [&] { return tool_with("-m u:" + other + ":r-x"); },
       accounts(true), Reach::Private, the_tool},
      {"another user's write lies outside the mask", [&] { return tool_with("-m u:" + other + ":rwx,m::r-x"); },
       accounts(true), Reach::Private, the_tool},
      // The mask then allows write, so the group bits show it; the group's own entry does not.
      {"the user and root named, a shared group that may not write",
       [&] { return tool_with("-m u:" + user + ":rwx,u:0:rwx"); }, accounts(false), Reach::Private, the_tool},
      {"the owning group's own entry may write, and it holds others", [&] { return tool_with("-m g::rwx"); },
       accounts(false), Reach::SharedGroup, the_tool},
      {"a named group that holds only the user",
       [&] { return tool_with("-m g:" + std::to_string(::getegid()) + ":rwx"); }, accounts(true), Reach::Private,
       the_tool},
      {"a named group that holds others",
       [&] { return tool_with("-m g:" + std::to_string(::getegid()) + ":rwx"); }, accounts(false),
       Reach::AclWritable, the_tool},
      {"a folder above that another user may write",
       [&] {
         const auto shared = folder(base / "shared");
         kelvo_test::set_acl(shared, "-m u:" + other + ":rwx");
         return tool(folder(shared / "tools") / "ffmpeg");
       },
       accounts(true), Reach::AclWritable, [&] { return base / "shared"; }},
      {"the tools folder passes write for another user on to what is made in it",
       [&] {
         const auto file = tool(folder(base / "tools") / "ffmpeg");
         kelvo_test::set_acl(base / "tools", "-d -m u:" + other + ":rwx");
         return file;
       },
       accounts(true), Reach::AclInherited, [&] { return base / "tools"; }},
      {"a default ACL that passes on reading only",
       [&] {
         const auto file = tool(folder(base / "tools") / "ffmpeg");
         kelvo_test::set_acl(base / "tools", "-d -m u:" + other + ":r-x");
         return file;
       },
       accounts(true), Reach::Private, the_tool},
      {"a link to a tool that another user may write",
       [&] {
         const auto real = tool(folder(base / "real") / "ffmpeg");
         kelvo_test::set_acl(real, "-m u:" + other + ":rw-");
         // A link is judged at its target, so the ACL on real/ffmpeg decides and is reported as
         // the place.
         return link(folder(base / "tools") / "ffmpeg", real);
       },
       accounts(true), Reach::AclWritable, [&] { return base / "real" / "ffmpeg"; }},
  };
  judge_all(cases);
}

// An account database of the test's own: who has which primary group, who is listed where.
class TestAccounts : public AccountDatabase {
 public:
  struct Account {
    std::string name;
    std::uint32_t id, group;
  };
  TestAccounts(std::vector<Account> accounts, std::map<std::uint32_t, std::vector<std::string>> groups,
               bool readable = true)
      : accounts_(std::move(accounts)), groups_(std::move(groups)), readable_(readable) {}
  std::optional<std::uint32_t> primary_group(std::uint32_t user) const override {
    for (const auto& account : accounts_)
      if (account.id == user) return account.group;
    return std::nullopt;
  }
  // Returns nullopt for a group missing from the table, and an empty list for a known group with
  // no listed names.
  std::optional<std::vector<std::string>> group_members(std::uint32_t group) const override {
    auto it = groups_.find(group);
    if (it == groups_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint32_t> user_id(const std::string& name) const override {
    for (const auto& account : accounts_)
      if (account.name == name) return account.id;
    return std::nullopt;
  }
  bool each_account(const std::function<void(std::uint32_t, std::uint32_t)>& visit) const override {
    for (const auto& account : accounts_) visit(account.id, account.group);
    return readable_;
  }

 private:
  std::vector<Account> accounts_;
  std::map<std::uint32_t, std::vector<std::string>> groups_;
  bool readable_;
};

// holds_only_user is true only when every listed member is the user, no other account has the
// group as its primary group, the group and every listed name are known, and the whole account
// list was read. In every case here accounts_from takes 1000 as the user's primary group from the
// database.
TEST(GroupCheck, AGroupCountsAsPrivateOnlyWhenNoOtherAccountIsInIt) {
  const TestAccounts::Account me{"ich", 1000, 1000}, bob{"bob", 1001, 1001};
  struct Case {
    const char* what;
    TestAccounts database;
    bool private_group;
  };
  const Case cases[] = {
      {"the user's private group", {{me, bob}, {{1000, {}}, {1001, {}}}}, true},
      {"the private group that lists the user too", {{me, bob}, {{1000, {"ich"}}, {1001, {}}}}, true},
      {"a group that lists a second member", {{me, bob}, {{1000, {"ich", "bob"}}, {1001, {}}}}, false},
      {"a group that is another account's primary group too",
       {{me, bob, {"eva", 1002, 1000}}, {{1000, {}}, {1001, {}}}}, false},
      {"a group the database does not know", {{me, bob}, {{1001, {}}}}, false},
      {"a listed member the database does not know", {{me}, {{1000, {"geist"}}}}, false},
      {"the list of accounts cannot be read to its end", {{me}, {{1000, {}}}, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto accounts =
        kelvo_app::platform::accounts_from(1000, std::make_shared<TestAccounts>(c.database));
    EXPECT_EQ(accounts.primary_group, 1000u);
    EXPECT_EQ(accounts.holds_only_user(1000), c.private_group);
  }
}

}  // namespace
