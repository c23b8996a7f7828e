// Opening addresses and revealing files, against a private session bus, a file
// manager of our own on it and a default handler that only writes down its argument.
#include "platform/desktop.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bridge/kelvo_bridge.h"
#include "bridge/state.h"
#include "platform/process.h"
#include "support/file_manager.h"
#include "support/recording_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One root per process, set in the environment's SetUp and used by every test.
fs::path g_root;
// The private dbus-daemon, kept so that TearDown can end it and reap it.
std::unique_ptr<kelvo_app::platform::Child> g_bus;

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A missing file reads as empty, which wait_for_opened relies on.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The handler's record of what it was asked to open, one argument a line.
fs::path opened_file() { return g_root / "opened"; }

// Waits (iterating the default main context) until the handler wrote a line; its lines.
std::string wait_for_opened() {
  // Gives the handler up to 30 seconds. The inner loop drains pending main-context events without
  // blocking, so asynchronous GIO launches can finish, and the loop sleeps 2 ms between checks.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read(opened_file()).empty() && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
  return read(opened_file());
}

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The process id keeps parallel runs in separate folders.
    g_root = fs::temp_directory_path() / ("kelvo-desktop-test-" + std::to_string(::getpid()));
    for (const char* sub : {"home", "data/applications", "dirs", "config", "config-dirs", "Videos"})
      fs::create_directories(g_root / sub);
    const fs::path recorder = g_root / "record.sh";
    // Appends its first argument, one line per call, to the record.
    write(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
    // owner_all makes the script executable for its owner.
    fs::permissions(recorder, fs::perms::owner_all);
    // The entry claims the test scheme and inode/directory, and %u passes a single address or
    // path.
    write(g_root / "data/applications/kelvo-record.desktop",
          "[Desktop Entry]\nType=Application\nName=Record\nExec=" + recorder.string() +
              " %u\nMimeType=x-scheme-handler/x-kelvo-test;inode/directory;\n");
    // mimeapps.list makes the recorder the default for both types, so opening a folder also lands
    // in the record.
    write(g_root / "config/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/x-kelvo-test=kelvo-record.desktop\n"
          "inode/directory=kelvo-record.desktop\n");
    const fs::path socket = g_root / "bus";
    // A session bus on a socket in the root with EXTERNAL authentication. The policy lets any
    // client send anywhere and own any name, which the file manager in the test needs.
    write(g_root / "bus.conf",
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig><type>session</type><listen>unix:path=" +
              socket.string() +
              "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
              "<allow own=\"*\"/></policy></busconfig>\n");

    // Removes settings that could steer GIO toward a display, portals or a named desktop, then
    // points HOME, the XDG folders and the session bus at the root.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GIO_USE_PORTALS", "XDG_CURRENT_DESKTOP"})
      ::unsetenv(name);
    ::setenv("HOME", (g_root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (g_root / "dirs").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (g_root / "config-dirs").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);

    // --nofork keeps the daemon as the direct child, so its pid is the one signalled in TearDown.
    kelvo_app::platform::SpawnOptions options;
    options.program = "/usr/bin/dbus-daemon";
    options.args = {"--nofork", "--config-file=" + (g_root / "bus.conf").string()};
    options.err = kelvo_app::platform::Stdio::Null;
    g_bus = kelvo_app::platform::spawn(options);
    ASSERT_NE(g_bus, nullptr);
    // The socket appears only once the daemon listens, so tests wait up to 30 seconds for it.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(fs::exists(socket));
  }
  void TearDown() override {
    if (g_bus) {
      ::kill(static_cast<pid_t>(g_bus->pid()), SIGTERM);
      g_bus->wait();
    }
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(g_root, ignored);
  }
};
// Registration happens during static initialisation, and gtest owns the environment from then on.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// The file manager in this test owns its name on the private bus, so a reveal sent through the
// bridge's dispatch must reach it. It must arrive as a file address with blanks percent-encoded
// and the parentheses kept, and it must not reach the default handler.
TEST(Desktop, RevealMessageSelectsTheItemInTheFileManager) {
  kelvo_test::FileManager manager(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(manager.owns_name());
  using kelvo_app::shell::App;
  App::StateMap states;
  // App keeps states by type, and the bridge state is placed under its own type.
  states[std::type_index(typeid(kelvo_app::bridge::State))] = std::make_shared<kelvo_app::bridge::State>();
  App app = App::create({}, std::move(states), nullptr);
  const std::string path = (g_root / "Videos").string() + "/Mein Clip (1).mp4";
  kelvo_app::shell::Invocation call{app, "kelvo_bridge", std::make_shared<kelvo_test::RecordingWindow>(),
                                    nlohmann::json{{"msg", {{"t", "reveal"}, {"path", path}}}},
                                    kelvo_app::shell::Responder([](bool, std::string) {})};
  kelvo_app::bridge::kelvo_bridge(call);
  const std::string expected = "file://" + (g_root / "Videos").string() + "/Mein%20Clip%20(1).mp4 |";
  EXPECT_EQ(manager.wait_for_calls(1), std::vector<std::string>{expected});
  EXPECT_TRUE(read(opened_file()).empty());
}

// No file manager holds the name in this test, so the reveal falls back to opening the containing
// folder with the inode/directory default.
TEST(Desktop, RevealWithoutFileManagerOpensTheFolder) {
  fs::remove(opened_file());
  kelvo_app::platform::reveal_in_file_manager((g_root / "Videos" / "clip.mp4").string());
  // The handler gets local folders as plain paths.
  EXPECT_EQ(wait_for_opened(), (g_root / "Videos").string() + "\n");
}

// Since the record must hold only the valid address, the two refused calls launched nothing.
TEST(Desktop, OpenUriHandsTheAddressToTheDefaultHandler) {
  fs::remove(opened_file());
  EXPECT_FALSE(kelvo_app::platform::open_uri(""));
  EXPECT_FALSE(kelvo_app::platform::open_uri("no scheme"));
  EXPECT_TRUE(kelvo_app::platform::open_uri("x-kelvo-test://item/a?b=c"));
  EXPECT_EQ(wait_for_opened(), "x-kelvo-test://item/a?b=c\n");
}

}  // namespace
