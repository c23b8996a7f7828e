/*
 * Exercises save_data_thread and save_url_thread, which write decoded base64 or a fetched URL body
 * under a name inside the app's output folder. Each save reports exactly once through kelvoSaved
 * with ok and the path. The Save fixture gives each test a fresh root, points HOME, XDG and TMPDIR
 * into it, creates an App holding a bridge State, and resolves output_folder there; one shared
 * LocalServer serves a 5000-byte body. Cases cover decoding, names leaving the folder, symbolic
 * and hard links, planted FIFOs, devices, sockets and folders, parallel downloads of one stem, and
 * rerunning both suites with openat2 withheld.
 */
#include "bridge/save.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "bridge/base64.h"
#include "bridge/report.h"
#include "bridge/state.h"
#include "bridge/tools.h"
#include "util/text.h"
#include "support/local_server.h"
#include "support/recording_window.h"
#include "support/scoped_env.h"
#include "support/without_openat2.h"

namespace {

namespace fs = std::filesystem;
namespace shell = kelvo_app::shell;
using kelvo_app::bridge::save_data_thread;
using kelvo_app::bridge::save_url_thread;

// Binary mode keeps every byte, so saved bodies are compared exactly.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string big_body() {
  std::string bytes(5000, '\0');
  // Byte i is i*13 truncated to a char, so the body holds zero bytes and high bytes in a repeating
  // pattern; for example, byte 20 is 260, which truncates to 4.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  return bytes;
}

class Save : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new fs::path(fs::temp_directory_path());  // before the tests point TMPDIR elsewhere
    // The server lives on the heap for the whole suite, so every test shares one origin;
    // TearDownTestSuite deletes it.
    server_ = new kelvo_test::LocalServer;
    server_->serve("/file.bin", big_body());
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete base_;
    server_ = nullptr;
    base_ = nullptr;
  }

  void SetUp() override {
    // The pid and the test name make the root unique to this run and test; removing it first
    // clears anything left by an earlier run.
    root_ = *base_ / ("kelvo-save-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "tmp");
    environment_.emplace(std::vector<std::string>{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"});
    // The output folder comes from these; nothing of the real user's is touched.
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    shell::AppConfig config;
    config.product_name = "Kelvo Save Test";
    config.package.name = "Kelvo Save Test";
    shell::App::StateMap states;
    // The state map is keyed by type_index, so the bridge State is registered under the typeid of
    // its own type.
    states[std::type_index(typeid(kelvo_app::bridge::State))] = std::make_shared<kelvo_app::bridge::State>();
    app_ = shell::App::create(config, std::move(states), nullptr);
    folder_ = kelvo_app::bridge::output_folder(app_);
    // If the folder resolved anywhere outside the root, the tests would write elsewhere; the
    // ASSERT stops the test there.
    ASSERT_TRUE(folder_.string().starts_with(root_.string())) << folder_;
    window_ = std::make_shared<kelvo_test::RecordingWindow>();
  }
  void TearDown() override {
    fs::remove_all(root_);
    environment_.reset();
  }

  std::string url(const std::string& path) const { return server_->origin() + path; }

  // The one report the save sent.
  std::string report() const {
    const auto scripts = window_->scripts();
    // EXPECT rather than ASSERT, so a wrong count still returns the last script; with no script,
    // the empty string matches no expected value.
    EXPECT_EQ(scripts.size(), 1u);
    return scripts.empty() ? "" : scripts.back();
  }
  std::string expected(bool ok, const std::string& path) const {
    // The path is escaped with json_string, so names holding quotes or backslashes compare exactly
    // with what the save reports.
    return std::string("window.kelvoSaved&&window.kelvoSaved({\"ok\":") + (ok ? "true" : "false") +
           ",\"path\":" + kelvo_app::util::json_string(path) + "})";
  }
  // A plain "/" join keeps the name unnormalized: inside("") ends in "/" and inside("../x") keeps
  // its "..", as in the reports.
  std::string inside(const std::string& name) const { return folder_.string() + "/" + name; }

  // Static inline members let the static suite hooks share one path and one server across all
  // tests.
  static inline fs::path* base_ = nullptr;
  static inline kelvo_test::LocalServer* server_ = nullptr;
  std::optional<kelvo_test::ScopedEnv> environment_;
  fs::path root_, folder_;
  shell::App app_;
  std::shared_ptr<kelvo_test::RecordingWindow> window_;
};

TEST_F(Save, DataIsDecodedAndWrittenWithTheExactReport) {
  // The 20 bytes include NUL, 0xfe, 0xff and quotes; the explicit length keeps the leading NUL,
  // and the quotes in the name appear escaped in the reported path.
  const std::string bytes("\0\x01\xfe\xff binary \"quoted\"", 20);
  save_data_thread(app_, window_, "a \"quoted\" name.bin", kelvo_app::bridge::base64_encode(bytes));
  EXPECT_EQ(report(),
            "window.kelvoSaved&&window.kelvoSaved({\"ok\":true,\"path\":\"" + folder_.string() +
                "/a \\\"quoted\\\" name.bin\"})");
  EXPECT_EQ(read_file(folder_ / "a \"quoted\" name.bin"), bytes);
}

TEST_F(Save, EmptyDataWritesAnEmptyFileAndReplacesALongerOne) {
  write_file(folder_ / "old.txt", "previous content");
  // Empty base64 is valid and means zero bytes, so the save succeeds; the 16-byte file ends at
  // size 0 rather than keeping its old tail.
  save_data_thread(app_, window_, "old.txt", "");
  EXPECT_EQ(report(), expected(true, inside("old.txt")));
  EXPECT_TRUE(fs::exists(folder_ / "old.txt"));
  EXPECT_EQ(fs::file_size(folder_ / "old.txt"), 0u);
}

TEST_F(Save, InvalidBase64WritesNothingAndLeavesAnExistingFile) {
  write_file(folder_ / "keep.txt", "previous content");
  // Each input is refused: one holds a line feed, "Zg" is not a multiple of four long, and "ab-_"
  // uses characters outside the standard alphabet.
  for (const std::string data : {"Zm9v\nZm9v", "Zg", "Zm==", "ab-_"}) {
    save_data_thread(app_, window_, "keep.txt", data);
    save_data_thread(app_, window_, "new.txt", data);
  }
  const auto scripts = window_->scripts();
  ASSERT_EQ(scripts.size(), 8u);
  for (std::size_t i = 0; i < scripts.size(); ++i)
    EXPECT_EQ(scripts[i], expected(false, inside(i % 2 ? "new.txt" : "keep.txt")));
  EXPECT_EQ(read_file(folder_ / "keep.txt"), "previous content");
  EXPECT_FALSE(fs::exists(folder_ / "new.txt"));
}

// Backslashes become slashes before the checks, so "sub\back.txt" lands in sub. Absolute names,
// drive prefixes, any ".." step, an empty name and a trailing slash are refused, and a missing
// subfolder is never created.
TEST_F(Save, NamesThatLeaveTheOutputFolderAreRefused) {
  fs::create_directories(folder_ / "sub");
  const std::string absolute = (root_ / "outside.txt").string();
  const struct {
    std::string name;
    bool ok;
    std::string path;
  } cases[] = {
      {"sub/file.txt", true, inside("sub/file.txt")},
      {"sub\\back.txt", true, inside("sub/back.txt")},
      {"missing/file.txt", false, inside("missing/file.txt")},
      {absolute, false, absolute},
      {"/leading.txt", false, "/leading.txt"},
      {"\\leading.txt", false, "/leading.txt"},
      {"../x", false, inside("../x")},
      {"..\\x", false, inside("../x")},
      {"sub/../../x", false, inside("sub/../../x")},
      {"..", false, inside("..")},
      {"C:\\x", false, "C:/x"},
      {"", false, inside("")},
      {"sub/", false, inside("sub/")},
  };
  for (const auto& c : cases) {
    auto window = std::make_shared<kelvo_test::RecordingWindow>();
    save_data_thread(app_, window, c.name, "aGk=");
    ASSERT_EQ(window->scripts().size(), 1u) << c.name;
    EXPECT_EQ(window->scripts()[0], expected(c.ok, c.path)) << c.name;
  }
  EXPECT_EQ(read_file(folder_ / "sub" / "file.txt"), "hi");
  EXPECT_EQ(read_file(folder_ / "sub" / "back.txt"), "hi");
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
  EXPECT_FALSE(fs::exists(root_ / "outside.txt"));
  // This is where "../x" and "sub/../../x" would have landed.
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "x"));
  EXPECT_FALSE(fs::exists("/leading.txt"));
}

// Links someone left in the output folder: each save through a folder link that leads out
// of the folder is refused and writes nothing; a relative one that stays inside is followed.
// A link at the file's own name is replaced, never written through.
TEST_F(Save, LinksOutOfTheOutputFolderAreNeverFollowed) {
  // Absolute links lead outside, "uplink" climbs out relatively, "insidedir" and "alias.txt" stay
  // inside, and sub/out hides an outside link one level down.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "deeper");
  fs::create_directories(folder_ / "sub");
  write_file(outside / "existing.txt", "outside content");
  fs::create_symlink(outside / "existing.txt", folder_ / "linkexisting.txt");
  fs::create_symlink(outside / "missing.txt", folder_ / "linkfile.txt");
  fs::create_symlink(outside, folder_ / "linkdir");
  fs::create_symlink("../outside", folder_ / "uplink");
  fs::create_symlink("sub", folder_ / "insidedir");
  fs::create_symlink("sub/real.txt", folder_ / "alias.txt");
  fs::create_symlink(outside, folder_ / "sub" / "out");
  // A snapshot of everything under outside, compared at the end to show no save created anything
  // there.
  const auto outside_names = [&] {
    std::set<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(outside)) names.insert(fs::relative(item, outside));
    return names;
  };
  const auto outside_before = outside_names();

  // linkexisting.txt, linkfile.txt and alias.txt succeed by replacing the link itself with a
  // regular file, so their targets are never written.
  const struct {
    bool url;  // "save" instead of "saveData"
    std::string name;
    bool ok;
    std::string written;  // the file that then holds the bytes, relative to the folder
  } cases[] = {
      {false, "linkexisting.txt", true, "linkexisting.txt"},
      {false, "linkfile.txt", true, "linkfile.txt"},
      {false, "linkdir/through-dir.txt", false, ""},
      {false, "uplink/through-dir.txt", false, ""},
      {true, "linkdir/x.bin", false, ""},
      {true, "uplink/x.bin", false, ""},
      // A link anywhere on the way, not only the first folder, and below it.
      {false, "linkdir/deeper/x.txt", false, ""},
      {true, "linkdir/deeper/x.bin", false, ""},
      {false, "sub/out/x.txt", false, ""},
      {false, "sub/out/deeper/x.txt", false, ""},
      {false, "insidedir/kept.txt", true, "sub/kept.txt"},
      {false, "alias.txt", true, "alias.txt"},
      {true, "insidedir/y.bin", true, "sub/y.bin"},
  };
  // Without openat2 the component walk follows no folder link at all, not even one that
  // stays inside.
  const bool walk = kelvo_test::openat2_withheld_here();
  // On the component walk, insidedir cases are expected to fail even though their links stay
  // inside.
  const auto saved = [&](const auto& c) { return c.ok && !(walk && c.name.starts_with("insidedir/")); };
  for (const auto& c : cases) {
    auto window = std::make_shared<kelvo_test::RecordingWindow>();
    if (c.url)
      save_url_thread(app_, window, url("/file.bin"), c.name);
    else
      save_data_thread(app_, window, c.name, "aGk=");
    ASSERT_EQ(window->scripts().size(), 1u) << c.name;
    // The reported path is always the name as given, never the resolved one such as sub/kept.txt.
    EXPECT_EQ(window->scripts()[0], expected(saved(c), inside(c.name))) << c.name;
    if (saved(c)) {
      EXPECT_EQ(read_file(folder_ / c.written), c.url ? big_body() : "hi") << c.name;
    }
  }
  EXPECT_EQ(read_file(outside / "existing.txt"), "outside content");
  // alias.txt became a regular file and sub/real.txt never appeared, so the save replaced the link
  // and wrote nothing through it.
  EXPECT_FALSE(fs::is_symlink(folder_ / "alias.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "sub" / "real.txt"));
  EXPECT_EQ(outside_names(), outside_before);
  // A refused URL save through a link leaves no ".part" file at the top of the folder.
  EXPECT_FALSE(fs::exists(folder_ / "x.part"));
}

// "save" renames its ".part" file over the final name: a link found there is replaced
// itself, and the file it pointed to stays as it was.
TEST_F(Save, ALinkAtTheFinalNameIsReplacedByTheDownload) {
  fs::create_directories(root_ / "outside");
  write_file(root_ / "outside" / "existing.bin", "outside content");
  fs::create_symlink(root_ / "outside" / "existing.bin", folder_ / "link.bin");
  save_url_thread(app_, window_, url("/file.bin"), "link.bin");
  EXPECT_EQ(report(), expected(true, inside("link.bin")));
  // The final name now holds the download as a plain file, while the file the link pointed to
  // keeps its content.
  EXPECT_FALSE(fs::is_symlink(folder_ / "link.bin"));
  EXPECT_EQ(read_file(folder_ / "link.bin"), big_body());
  EXPECT_EQ(read_file(root_ / "outside" / "existing.bin"), "outside content");
}

TEST_F(Save, TheOutputFolderItselfMayBeALink) {
  const fs::path elsewhere = root_ / "other-disk";
  fs::create_directories(elsewhere);
  fs::remove_all(folder_);
  // The folder itself may be a link, so only the names below it are checked; the file lands at the
  // link's target.
  fs::create_symlink(elsewhere, folder_);
  save_data_thread(app_, window_, "a.txt", "aGk=");
  EXPECT_EQ(report(), expected(true, inside("a.txt")));
  EXPECT_EQ(read_file(elsewhere / "a.txt"), "hi");
}

TEST_F(Save, ANameHoldingNulIsRefused) {
  // The 12-byte name holds a NUL; both save kinds refuse it and report the whole name, with the
  // NUL escaped by json_string.
  const std::string name("evil.sh\0.mp4", 12);
  save_data_thread(app_, window_, name, "aGk=");
  save_url_thread(app_, window_, url("/file.bin"), name);
  const auto scripts = window_->scripts();
  ASSERT_EQ(scripts.size(), 2u);
  for (const auto& script : scripts) EXPECT_EQ(script, expected(false, inside(name)));
  // An empty folder also shows that no temporary file stayed behind from either save.
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(Save, UrlIsFetchedIntoTheOutputFolder) {
  save_url_thread(app_, window_, url("/file.bin"), "video.bin");
  EXPECT_EQ(report(), expected(true, inside("video.bin")));
  EXPECT_EQ(read_file(folder_ / "video.bin"), big_body());
}

TEST_F(Save, AnExistingFileIsReplacedOnlyByAGoodDownload) {
  write_file(folder_ / "target.bin", "old");
  // /missing is not served, so the fetch fails and "old" survives; the target is replaced only
  // after a complete download.
  save_url_thread(app_, window_, url("/missing"), "target.bin");
  EXPECT_EQ(window_->scripts().back(), expected(false, inside("target.bin")));
  EXPECT_EQ(read_file(folder_ / "target.bin"), "old");

  save_url_thread(app_, window_, url("/file.bin"), "target.bin");
  EXPECT_EQ(window_->scripts().back(), expected(true, inside("target.bin")));
  EXPECT_EQ(read_file(folder_ / "target.bin"), big_body());
}

// Each save downloads under a private name of its own. "clip.mp4" is held half-way while
// "clip.webm" is saved whole: neither takes the other's temporary file, and the user's own
// "clip.part" is no save's.
TEST_F(Save, SavesOfOneStemKeepTheirOwnTemporaryFiles) {
  write_file(folder_ / "clip.part", "the user's own");
  const std::string held_body = big_body(), other_body(4000, 'w');
  std::atomic<bool> release{false};
  kelvo_test::LocalServer server;
  // On the first call the handler writes half the body (2500 bytes). It then waits until release
  // is set or the server stops, so the held save stays half-done.
  server.routes().Get("/held.bin", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      const std::size_t half = held_body.size() / 2;
      if (offset == 0) return sink.write(held_body.data(), half);
      while (!release && !server.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sink.write(held_body.data() + half, held_body.size() - half);
      sink.done();
      return true;
    });
  });
  server.serve("/other.bin", other_body);
  server.start();

  auto held_window = std::make_shared<kelvo_test::RecordingWindow>();
  std::thread held([&] { save_url_thread(app_, held_window, server.origin() + "/held.bin", "clip.mp4"); });
  // The held save's first half is on disk under some temporary name.
  const auto half_written = [&] {
    for (const auto& item : fs::directory_iterator(folder_))
      if (item.is_regular_file() && item.file_size() == held_body.size() / 2) return true;
    return false;
  };
  // A 30-second limit turns a hang into a failed expectation instead of an endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!half_written() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(half_written());
  // This save runs on the test thread while the held one is mid-download, so both saves of stem
  // "clip" have temporary files at once.
  save_url_thread(app_, window_, server.origin() + "/other.bin", "clip.webm");
  release = true;
  held.join();

  EXPECT_EQ(report(), expected(true, inside("clip.webm")));
  EXPECT_EQ(held_window->scripts(), std::vector<std::string>{expected(true, inside("clip.mp4"))});
  EXPECT_EQ(read_file(folder_ / "clip.mp4"), held_body);
  EXPECT_EQ(read_file(folder_ / "clip.webm"), other_body);
  EXPECT_EQ(read_file(folder_ / "clip.part"), "the user's own");
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder_)) names.insert(item.path().filename().string());
  // Exactly three names remain, so neither save left a temporary file behind or touched the user's
  // clip.part.
  EXPECT_EQ(names, (std::set<std::string>{"clip.mp4", "clip.part", "clip.webm"}));
}

TEST_F(Save, OnlyWebUrlsAreFetchedAndRefusedNamesFetchNothing) {
  write_file(root_ / "secret.txt", std::string(3000, 's'));
  const auto before = server_->requests().size();
  const struct {
    std::string url, name;
  } cases[] = {
      {"", "a.bin"},
      {"127.0.0.1/file.bin", "b.bin"},
      {"file://" + (root_ / "secret.txt").string(), "c.bin"},
      {url("/file.bin"), "../escape.bin"},
      {url("/file.bin"), (root_ / "escape.bin").string()},
  };
  for (const auto& c : cases) {
    auto window = std::make_shared<kelvo_test::RecordingWindow>();
    save_url_thread(app_, window, c.url, c.name);
    ASSERT_EQ(window->scripts().size(), 1u) << c.url;
    EXPECT_NE(window->scripts()[0].find("{\"ok\":false,"), std::string::npos) << c.url;
  }
  // An unchanged request count shows that none of the refusals fetched anything.
  EXPECT_EQ(server_->requests().size(), before);
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) EXPECT_FALSE(fs::exists(folder_ / name)) << name;
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "escape.bin"));
  EXPECT_FALSE(fs::exists(root_ / "escape.bin"));
}

// What someone else left at a save's names: the save never writes through it, never
// blocks on it, and always sends its report.
class SaveOverPlantedEntries : public Save {
 protected:
  // Runs the save on a thread of its own, as the dispatch does, and waits for its report.
  // A save stuck on a FIFO is freed by opening the FIFO for reading, so the test ends.
  bool saved_in_time(const std::function<void()>& save, const std::vector<fs::path>& fifos) {
    std::thread worker(save);
    // Waits up to 10 seconds for the single report; a save blocked on a planted entry would miss
    // this.
    const bool reported = window_->wait_for_scripts(1, std::chrono::seconds(10));
    for (const auto& fifo : fifos) {
      // Opening each FIFO for reading without blocking releases a writer stuck in open, so the
      // join below returns even after a timeout.
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    worker.join();
    return reported;
  }
};

TEST_F(SaveOverPlantedEntries, AHardLinkAtTheNameIsReplacedNotWrittenThrough) {
  fs::create_directories(root_ / "outside");
  write_file(root_ / "outside" / "victim.txt", "outside content");
  // Both names share victim.txt's inode; writing through either one would change the outside file.
  fs::create_hard_link(root_ / "outside" / "victim.txt", folder_ / "hard.txt");
  fs::create_hard_link(root_ / "outside" / "victim.txt", folder_ / "hard.bin");

  save_data_thread(app_, window_, "hard.txt", "aGk=");
  EXPECT_EQ(report(), expected(true, inside("hard.txt")));
  EXPECT_EQ(read_file(folder_ / "hard.txt"), "hi");
  auto window = std::make_shared<kelvo_test::RecordingWindow>();
  save_url_thread(app_, window, url("/file.bin"), "hard.bin");
  ASSERT_EQ(window->scripts().size(), 1u);
  EXPECT_EQ(window->scripts()[0], expected(true, inside("hard.bin")));
  EXPECT_EQ(read_file(folder_ / "hard.bin"), big_body());

  EXPECT_EQ(read_file(root_ / "outside" / "victim.txt"), "outside content");
  // A count of 1 means both names in the folder now refer to new files, and victim.txt is back to
  // its single link.
  EXPECT_EQ(fs::hard_link_count(root_ / "outside" / "victim.txt"), 1u);
  // Only the saved files are left: no private name stays behind.
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder_)) names.insert(item.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"hard.bin", "hard.txt"}));
}

TEST_F(SaveOverPlantedEntries, WhatIsNoFileAtTheNameIsRefusedWithoutBlocking) {
  const auto make_socket = [](const fs::path& at) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf keeps the path within sun_path and ends it with a NUL.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.c_str());
    // Binding creates the socket entry in the file system; it stays after the descriptor is
    // closed.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
  };
  const struct {
    const char* what;
    std::function<bool(const fs::path&)> make;
    fs::file_type kind;
  } entries[] = {
      {"fifo", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0666) == 0; }, fs::file_type::fifo},
      {"device", [](const fs::path& at) { return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       fs::file_type::character},
      {"socket", make_socket, fs::file_type::socket},
  };
  for (const auto& entry : entries) {
    for (const bool url_save : {false, true}) {
      SCOPED_TRACE(std::string(entry.what) + (url_save ? " save" : " saveData"));
      const std::string name = std::string(entry.what) + (url_save ? ".bin" : ".txt");
      const fs::path at = folder_ / name;
      // An entry that cannot be created is reported as a failure and skipped, so the rest still
      // run.
      if (!entry.make(at)) {
        ADD_FAILURE() << "cannot make " << at;  // mknod needs root
        continue;
      }
      // A fresh window per case lets report() expect exactly one script.
      window_ = std::make_shared<kelvo_test::RecordingWindow>();
      const bool reported = saved_in_time(
          [&] {
            if (url_save)
              save_url_thread(app_, window_, url("/file.bin"), name);
            else
              save_data_thread(app_, window_, name, "aGk=");
          },
          {at});
      EXPECT_TRUE(reported);
      EXPECT_EQ(report(), expected(false, inside(name)));
      // The planted entry keeps its kind, so the save neither replaced nor removed it.
      EXPECT_EQ(fs::symlink_status(at).type(), entry.kind);
    }
  }
  std::set<std::string> left;
  for (const auto& item : fs::directory_iterator(folder_)) left.insert(item.path().filename().string());
  // Three kinds times two names gives 6, so no temporary file remains.
  EXPECT_EQ(left.size(), 6u);  // the planted entries alone
}

// What lies at the ".part" name beside the target is not the save's: a FIFO there is never
// opened, so it cannot hold the download, and it stays.
TEST_F(SaveOverPlantedEntries, AFifoAtThePartNameDoesNotHoldTheDownload) {
  // The FIFO sits at "clip.part" beside "clip.bin"; passing it to saved_in_time keeps the test
  // from hanging if the save opened it.
  ASSERT_EQ(::mkfifo((folder_ / "clip.part").c_str(), 0666), 0);
  EXPECT_TRUE(saved_in_time([&] { save_url_thread(app_, window_, url("/file.bin"), "clip.bin"); },
                            {folder_ / "clip.part"}));
  EXPECT_EQ(report(), expected(true, inside("clip.bin")));
  EXPECT_EQ(read_file(folder_ / "clip.bin"), big_body());
  // Success, the full body and the FIFO still there show the download used a name of its own.
  EXPECT_EQ(fs::symlink_status(folder_ / "clip.part").type(), fs::file_type::fifo);
}

// A folder at the name cannot be replaced: both saves fail, the folder stays as it was, and
// the private file each wrote first is gone again.
TEST_F(SaveOverPlantedEntries, AFolderAtTheNameStaysAndLeavesNoPrivateFile) {
  fs::create_directories(folder_ / "full");
  write_file(folder_ / "full" / "inside.txt", "kept");
  fs::create_directories(folder_ / "empty");
  // Both a folder with content and an empty folder must block both save kinds.
  for (const char* name : {"full", "empty"}) {
    auto data_window = std::make_shared<kelvo_test::RecordingWindow>();
    auto url_window = std::make_shared<kelvo_test::RecordingWindow>();
    save_data_thread(app_, data_window, name, "aGk=");
    save_url_thread(app_, url_window, url("/file.bin"), name);
    EXPECT_EQ(data_window->scripts(), std::vector<std::string>{expected(false, inside(name))}) << name;
    EXPECT_EQ(url_window->scripts(), std::vector<std::string>{expected(false, inside(name))}) << name;
  }
  std::set<std::string> left;
  for (const auto& item : fs::recursive_directory_iterator(folder_))
    left.insert(fs::relative(item.path(), folder_).string());
  // Only the folders and inside.txt remain, so each save's private file was removed after the
  // failure.
  EXPECT_EQ(left, (std::set<std::string>{"empty", "full", "full/inside.txt"}));
}

// Without openat2 the names are walked one component at a time: every Save case again,
// links out of the folder included, on that path, whether the kernel lacks the call or a
// container's filter forbids it.
TEST(SaveWithoutOpenat2, EverySaveCaseHoldsOnTheComponentWalk) {
  using kelvo_test::Withheld;
  // The missing case shows as ENOSYS and the forbidden one as EPERM; can_withhold must hold before
  // either is tried.
  for (const auto what : {Withheld::openat2_missing, Withheld::openat2_forbidden}) {
    SCOPED_TRACE(what == Withheld::openat2_missing ? "ENOSYS" : "EPERM");
    ASSERT_TRUE(kelvo_test::can_withhold(what));
    for (const char* suite : {"Save.*", "SaveOverPlantedEntries.*"})
      EXPECT_EQ(kelvo_test::run_self_withholding(suite, what), 0) << suite;
  }
}

}  // namespace
