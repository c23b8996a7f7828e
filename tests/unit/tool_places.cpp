// Where tools may be fetched into and started from.
#include "bridge/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "bridge/conversion.h"
#include "bridge/job.h"
#include "bridge/tool_run.h"
#include "platform/ownership.h"
#include "support/acl.h"
#include "support/provisioning.h"

namespace {

using namespace kelvo_test::provisioning;

// The page shows why, word for word, and the last-error file holds the same.
std::string refused_text(const fs::path& where, const std::string& why) {
  return "\"" + where.string() + "\" " + why + "; daraus wird nichts gestartet.";
}
const std::string kOpenToAll = "ist für alle beschreibbar";
const std::string kOfAnother = "gehört einem anderen Benutzer";
const std::string kSharedGroup = "ist für eine Gruppe mit weiteren Benutzern beschreibbar";
const std::string kAclWritable = "ist über eine Zugriffsliste (ACL) für weitere Benutzer beschreibbar";
const std::string kAclInherited =
    "gibt über eine Standard-Zugriffsliste (ACL) weiteren Benutzern Schreibrecht auf neue Dateien";

// Old tools whose update provisioning would run if it trusted their place.
class ToolPlaces : public Provisioning {
 protected:
  struct Case {
    const char* what;
    fs::path data_home;  // the tools folder is made in it
    std::function<void()> change;
    std::optional<std::string> refused;  // the text; nothing: the place is fine and the update runs
  };
  void check(const std::vector<Case>& cases, const std::function<void()>& fresh_folders) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove_all(tools);
      fs::remove(temp.path() / "update-calls");
      fresh_folders();
      ScopedEnv here("XDG_DATA_HOME", c.data_home.string());
      tools = c.data_home / "Kelvo Downloader";
      install_all(3 * 24h);
      c.change();
      std::optional<std::string> result = "unset";
      const auto lines = provision(&result);
      EXPECT_TRUE(server.requests().empty());  // also a hand-placed link counts as there
      if (!c.refused) {
        EXPECT_EQ(lines, Lines{kUpdateLine});
        EXPECT_EQ(result, std::nullopt);
        EXPECT_EQ(read_file(temp.path() / "update-calls"), "-U\n");
      } else {
        EXPECT_EQ(lines, Lines{});
        EXPECT_EQ(result, c.refused);
        EXPECT_FALSE(fs::exists(temp.path() / "update-calls"));  // the planted program never ran
        EXPECT_EQ(read_file(tools / "letzter-fehler.txt"), *c.refused + "\n");
      }
      tools = temp.path() / "Kelvo Downloader";
    }
  }
  void fresh(const fs::path& folder, fs::perms mode) {
    fs::remove_all(folder);
    fs::create_directory(folder);
    fs::permissions(folder, mode);
  }
  const fs::path open = temp.path() / "open", sticky = temp.path() / "sticky";
  const fs::perms open_mode = fs::perms(0777), sticky_mode = fs::perms(0777) | fs::perms::sticky_bit;
};

// Whether the group of the files made here is the user's primary group and holds no one else.
bool own_group_private() {
  const auto accounts = kelvo_app::platform::system_accounts();
  return accounts.primary_group == ::getegid() && accounts.holds_only_user(::getegid());
}

TEST_F(ToolPlaces, WithinOthersReachAreRefused) {
  const auto open_to_all = [](const fs::path& where) { return refused_text(where, kOpenToAll); };
  check({{"folder writable by everyone", temp.path(), [&] { fs::permissions(tools, open_mode); },
          open_to_all(tools)},
         {"yt-dlp writable by everyone", temp.path(), [&] { fs::permissions(tools / "yt-dlp", open_mode); },
          open_to_all(tools / "yt-dlp")},
         {"a folder above writable by everyone", open / "data", [] {}, open_to_all(open)},
         {"a folder above writable by everyone but sticky", sticky / "data", [] {}, std::nullopt},
         {"the tools folder a link into a folder everyone may write", temp.path(),
          [&] {
            fs::rename(tools, open / "moved");
            fs::create_directory_symlink(open / "moved", tools);
          },
          open_to_all(open)},
         {"ffmpeg a link placed by hand to the system's program", temp.path(),
          [&] {
            fs::remove(tools / "ffmpeg");
            fs::create_symlink("/usr/bin/ffmpeg", tools / "ffmpeg");
          },
          std::nullopt},
         // Here as the account database says: root's group holds root alone, nobody's more.
         {"folder writable by the user's own group (umask 002)", temp.path(),
          [&] { fs::permissions(tools, fs::perms(0775)); },
          own_group_private() ? std::nullopt : std::optional(refused_text(tools, kSharedGroup))}},
        [&] {
          fresh(open, open_mode);
          fresh(sticky, sticky_mode);
        });

  // A download job ends with that reason, not with advice to check the network.
  fs::permissions(tools, open_mode);
  auto window = std::make_shared<kelvo_test::RecordingWindow>();
  kelvo_app::bridge::run_job(app_with(sources), window, "https://example.invalid/v", "best");
  EXPECT_EQ(window->lines(), (Lines{"ERR " + open_to_all(tools), "END 2"}));
}

TEST_F(ToolPlaces, OfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const uid_t nobody = 65534;
  const fs::path theirs = temp.path() / "theirs", real = temp.path() / "real";
  const auto give = [&](const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), nobody, nobody), 0); };
  const auto of_another = [](const fs::path& where) { return refused_text(where, kOfAnother); };
  check({{"folder", temp.path(), [&] { give(tools); }, of_another(tools)},
         {"yt-dlp", temp.path(), [&] { give(tools / "yt-dlp"); }, of_another(tools / "yt-dlp")},
         {"deno", temp.path(), [&] { give(tools / "deno"); }, of_another(tools / "deno")},
         {"a folder above", theirs / "data", [&] { give(theirs); }, of_another(theirs)},
         // In a sticky folder the owner of a link may point it elsewhere at any time.
         {"a link in a sticky folder", sticky / "data",
          [&] {
            fs::rename(sticky / "data", real);
            fs::create_directory_symlink(real, sticky / "data");
            give(sticky / "data");
          },
          of_another(sticky / "data")}},
        [&] {
          fs::remove_all(real);
          fresh(theirs, fs::perms(0755));
          fresh(sticky, sticky_mode);
        });
}

TEST_F(ToolPlaces, WritableByOthersThroughAnAclAreRefused) {
  if (auto why = kelvo_test::acls_unavailable(temp.path())) GTEST_SKIP() << *why;
  const auto acl = [&](const fs::path& path, const std::string& entries) {
    return [path, entries] { kelvo_test::set_acl(path, entries); };
  };
  // 65534 is nobody: no account of this machine's that could have placed the tools.
  check({{"yt-dlp writable by another user", temp.path(), acl(tools / "yt-dlp", "-m u:65534:rwx"),
          refused_text(tools / "yt-dlp", kAclWritable)},
         {"deno writable by another group", temp.path(), acl(tools / "deno", "-m g:65534:rw-"),
          refused_text(tools / "deno", kAclWritable)},
         {"the tools folder passes write on to another user", temp.path(),
          acl(tools, "-d -m u:65534:rwx"), refused_text(tools, kAclInherited)},
         {"another user may only read and run yt-dlp", temp.path(), acl(tools / "yt-dlp", "-m u:65534:r-x"),
          std::nullopt}},
        [] {});
}

// Provisioning checked the place; each start checks it again, so a tool swapped for one
// that another account can change never runs, at any of the four places that start one.
TEST_F(Provisioning, EachStartChecksThePlaceAgain) {
  const fs::path open = temp.path() / "open", ran = temp.path() / "ran";
  const auto stand_in = [&](const fs::path& file, const std::string& mark) {
    write_script(file, "echo " + mark + " >> '" + ran.string() + "'\necho vp9\n");
  };
  auto app = app_with(sources);
  auto state = app.state<kelvo_app::bridge::State>();
  auto window = std::make_shared<kelvo_test::RecordingWindow>();
  write_file(temp.path() / "clip.webm", "not really a video");
  struct Case {
    const char* what;
    const char* started;  // the tool that runs while all is fine
    const char* swapped;  // nothing: the whole tools folder
    std::function<void()> start;
  };
  const auto download = [&] { kelvo_app::bridge::run_download_tool(state->pid, window, tools, {"x"}, false, *state->files); };
  const Case cases[] = {
      {"download run", "yt-dlp", "yt-dlp", download},
      {"download run, the whole tools folder swapped", "yt-dlp", nullptr, download},
      // yt-dlp starts ffmpeg and deno itself, from the tools folder.
      {"download run, deno swapped", "yt-dlp", "deno", download},
      {"self-update", "yt-dlp", "yt-dlp", [&] { kelvo_app::bridge::self_update_yt_dlp(tools, *state->files); }},
      {"ffprobe", "ffprobe", "ffprobe",
       [&] { kelvo_app::bridge::probe_stream(tools, temp.path() / "clip.webm", "v:0", "codec_name", *state->files); }},
      {"ffmpeg", "ffmpeg", "ffmpeg",
       [&] { kelvo_app::bridge::convert_download(temp.path() / "clip.webm", tools, window, *state); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& made : {tools, open, temp.path() / "before"}) fs::remove_all(made);
    install_all();
    fs::create_directory(open);
    fs::permissions(open, fs::perms(0777));
    for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe", "deno"}) {
      stand_in(tools / tool, tool);
      stand_in(open / tool, std::string("planted-") + tool);
    }
    ASSERT_EQ(provision(), Lines{});
    fs::remove(ran);
    c.start();  // the place is fine: the tool runs
    EXPECT_NE(read_file(ran).find(c.started), std::string::npos) << read_file(ran);
    if (!c.swapped) {
      fs::rename(tools, temp.path() / "before");
      fs::create_directory_symlink(open, tools);
    } else {
      fs::remove(tools / c.swapped);
      fs::create_symlink(open / c.swapped, tools / c.swapped);
    }
    fs::remove(ran);
    c.start();
    EXPECT_EQ(read_file(ran), "");  // nothing started, neither planted nor ours
    EXPECT_EQ(read_file(tools / "letzter-fehler.txt"), refused_text(open, kOpenToAll) + "\n");
  }
}

}  // namespace
