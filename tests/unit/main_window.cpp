// The add-on script as the program fills it in: this build's row of desktop words and
// the tools folder's place below home in the page's style.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "main/main_window.h"
#include "support/scoped_env.h"
#include "support/tool_stand_ins.h"

namespace {

using kelvo_app::app::page_folder_place;
using kelvo_app::app::windows_addon_source;

TEST(PageFolderPlace, NamesFoldersBelowHomeAndWholePathsElsewhere) {
  struct Case {
    const char* folder;
    std::optional<std::string> home;
    std::string place;
  };
  const Case cases[] = {
      {"/home/anna/.local/share", "/home/anna", ".local › share › "},
      {"/home/anna/.local/share/", "/home/anna/", ".local › share › "},
      {"/home/anna/./daten//apps", "/home/anna", "daten › apps › "},
      {"/home/anna", "/home/anna", ""},
      // Not below home: the whole path, its root kept on the first name.
      {"/srv/data", "/home/anna", "/srv › data › "},
      {"/tmp", "/home/anna", "/tmp › "},
      {"/home/annabel/.local/share", "/home/anna", "/home › annabel › .local › share › "},
      {"/home/anna/../bob/share", "/home/anna", "/home › bob › share › "},
      {"/tmp", std::nullopt, "/tmp › "},
      {"/home/anna/Ordner $& mit \"Zeichen\"", "/home/anna", "Ordner $& mit \"Zeichen\" › "},
  };
  for (const auto& c : cases) {
    std::optional<std::filesystem::path> home;
    if (c.home) home = *c.home;
    EXPECT_EQ(page_folder_place(c.folder, home), c.place) << c.folder;
  }
}

TEST(PageFolderPlace, KeepsInvalidTextReadable) {
  EXPECT_EQ(page_folder_place("/home/a/x\xFFy", std::filesystem::path("/home/a")), "x\uFFFDy › ");
}

class AddonSource : public ::testing::Test {
 protected:
  kelvo_test::ScopedEnv environment_{std::vector<std::string>{"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}};
};

TEST_F(AddonSource, FillsInLinuxAndTheToolsFoldersPlace) {
  ::setenv("HOME", "/home/anna", 1);
  ::unsetenv("XDG_DATA_HOME");
  std::string source = windows_addon_source();
  EXPECT_NE(source.find("var DESKTOP = 'linux';"), std::string::npos);
  EXPECT_NE(source.find("var DATA_PLACE = \".local \\u203a share \\u203a \";"), std::string::npos);
  EXPECT_EQ(source.find("__KELVO_"), std::string::npos);

  // A folder name can end neither the string nor the script.
  ::setenv("XDG_DATA_HOME", "/home/anna/a'b\"c\\d\n\u2028", 1);
  source = windows_addon_source();
  EXPECT_NE(source.find("var DATA_PLACE = \"a'b\\\"c\\\\d\\n\\u2028 \\u203a \";"), std::string::npos);
}

// The hint names the folder the downloads really go to, as the user's folder list sets it.
TEST_F(AddonSource, FillsInTheVideosFoldersPlace) {
  kelvo_test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  EXPECT_NE(windows_addon_source().find("var VIDEO_PLACE = \"Videos \\u203a \";"), std::string::npos);
  kelvo_test::write_file(home.path() / "config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Eigene Filme\"\n");
  EXPECT_NE(windows_addon_source().find("var VIDEO_PLACE = \"Eigene Filme \\u203a \";"), std::string::npos);
}

}  // namespace
