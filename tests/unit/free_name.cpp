// A finished file joins the folder under its own name or the first free numbered one,
// never replacing what is there, also where the file system has no rename that refuses
// to replace.
#include "bridge/free_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tool_stand_ins.h"
#include "support/without_openat2.h"

namespace {

namespace fs = std::filesystem;

TEST(FreeName, AFileTakesTheFirstFreeNameAndReplacesNothing) {
  const struct {
    std::string name;
    std::vector<std::string> earlier;
    std::string placed;
  } cases[] = {
      {"Clip.mp4", {}, "Clip.mp4"},
      {"Clip.mp4", {"Clip.mp4", "Clip (2).mp4"}, "Clip (3).mp4"},
      {"Clip.mp4", {"Clip (2).mp4"}, "Clip.mp4"},
      // The number goes before the last dot only.
      {"Mr. Robot.mp4", {"Mr. Robot.mp4"}, "Mr. Robot (2).mp4"},
      {"Clip (Ton).mp3", {"Clip (Ton).mp3"}, "Clip (Ton) (2).mp3"},
      {"Clip", {"Clip"}, "Clip (2)"},
      {".hidden", {".hidden"}, ".hidden (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.placed);
    kelvo_test::TempDir dir;
    const fs::path work = dir.path() / "work", folder = dir.path() / "folder";
    kelvo_test::write_file(work / c.name, "new");
    fs::create_directories(folder);
    for (const auto& name : c.earlier) kelvo_test::write_file(folder / name, "earlier " + name);
    EXPECT_EQ(kelvo_app::bridge::move_to_free_name(work / c.name, folder), folder / c.placed);
    EXPECT_EQ(kelvo_test::read_file(folder / c.placed), "new");
    for (const auto& name : c.earlier) EXPECT_EQ(kelvo_test::read_file(folder / name), "earlier " + name);
    EXPECT_FALSE(fs::exists(work / c.name));
  }
}

// A link holds its name, also one that leads nowhere; it is neither replaced nor followed.
TEST(FreeName, ALinkAtTheNameHoldsIt) {
  kelvo_test::TempDir dir;
  const fs::path work = dir.path() / "work", folder = dir.path() / "folder";
  kelvo_test::write_file(work / "Clip.mp4", "new");
  fs::create_directories(folder);
  fs::create_symlink(dir.path() / "nowhere.mp4", folder / "Clip.mp4");
  EXPECT_EQ(kelvo_app::bridge::move_to_free_name(work / "Clip.mp4", folder), folder / "Clip (2).mp4");
  EXPECT_TRUE(fs::is_symlink(folder / "Clip.mp4"));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.mp4"));
  EXPECT_EQ(kelvo_test::read_file(folder / "Clip (2).mp4"), "new");
}

// Where the no-replace rename is refused, a hard link takes its place: NFS and some FUSE file
// systems answer EINVAL, older kernels ENOSYS, seccomp profiles EPERM.
TEST(FreeNameWithoutNoReplaceRename, EveryCaseHoldsOnTheFallback) {
  using kelvo_test::Withheld;
  for (Withheld what : {Withheld::renameat2_unsupported, Withheld::renameat2_missing, Withheld::renameat2_forbidden}) {
    SCOPED_TRACE(static_cast<int>(what));
    ASSERT_TRUE(kelvo_test::can_withhold(what));
    EXPECT_EQ(kelvo_test::run_self_withholding("FreeName.*", what), 0);
  }
}

}  // namespace
