#include "platform/ownership.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/tool_stand_ins.h"

namespace {

namespace fs = std::filesystem;
using kelvo_app::platform::Accounts;
using kelvo_app::platform::Reach;
using kelvo_test::TempDir;

// Root plays an ordinary user here, so that what root owns counts as the system's.
const std::uint32_t kUser = ::geteuid() == 0 ? 4242 : ::geteuid();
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

  TempDir temp;
  fs::path base = temp.path();
};

TEST_F(PathReach, OnlyTheUserOrRootCanChangeTheWay) {
  struct Case {
    const char* what;
    std::function<fs::path()> build;  // the path to judge
    Accounts accounts;
    Reach reach;
    std::function<fs::path()> where;
  };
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
         return base / "tools" / "in" / ".." / "inner" / "ffmpeg";
       },
       accounts(true), Reach::WritableByOthers, [&] { return base / "open"; }},
      {"a loop of links",
       [&] {
         link(tools() / "a", "b");
         return link(base / "tools" / "b", "a");
       },
       accounts(true), Reach::TooManyLinks, [&] { return base / "tools" / "b"; }},
      {"missing", [&] { return tools() / "ffmpeg"; }, accounts(true), Reach::Missing,
       [&] { return base / "tools" / "ffmpeg"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& item : fs::directory_iterator(base)) fs::remove_all(item.path());
    const fs::path judged = c.build();
    const auto found = kelvo_app::platform::reach(judged, c.accounts);
    EXPECT_EQ(found.reach, c.reach);
    EXPECT_EQ(found.where, c.where());
  }
}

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

}  // namespace
