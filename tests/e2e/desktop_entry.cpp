// What `cmake --install` puts in place belongs together: a desktop entry that
// desktop-file-validate passes without a remark, named like the program's one name, whose
// StartupWMClass and Icon carry that name, the icon at the theme sizes, and a running
// window whose WM_CLASS is that name too.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "support/command_output.h"
#include "support/own_display.h"
#include "support/tool_stand_ins.h"
#include "support/window_checks.h"
#include "support/x11_window.h"

namespace {

namespace fs = std::filesystem;
using kelvo_test::expect;

// The single name that the entry's file name, StartupWMClass, Icon, icon file names and the
// window's WM_CLASS must all equal.
constexpr const char* kId = "example.orvandas.kelvodownloader";
std::string run(const std::string& command) { return kelvo_test::command_output(command); }

std::string entry_value(const std::string& entry, const std::string& key) {
  std::smatch m;
  // Matches the key at the start of the text or after a newline and returns the rest of that line.
  // "Icon=x\n" with key "Icon" gives "x". A missing key gives "", which fails every comparison
  // below.
  return std::regex_search(entry, m, std::regex("(^|\n)" + key + "=([^\n]*)")) ? m[2].str() : "";
}

}  // namespace

int main() {
  kelvo_test::OwnDisplay display;
  if (!expect(display.ok(), "an X server of its own (" + display.name() + ")")) return 1;
  kelvo_test::TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  // The install's output is discarded; a failed install shows up as the missing entry file checked
  // next.
  run("cmake --install '" + std::string(KELVO_BINARY_DIR) + "' --prefix '" + prefix.string() + "' >/dev/null 2>&1");

  const fs::path entry_file = prefix / "share/applications" / (std::string(kId) + ".desktop");
  if (!expect(fs::exists(entry_file), "desktop entry installed as " + entry_file.filename().string())) return 1;
  // The appended exit status makes both any remark and a non-zero status differ from "status=0\n".
  std::string remarks = run("desktop-file-validate '" + entry_file.string() + "' 2>&1; echo \"status=$?\"");
  expect(remarks == "status=0\n", "desktop-file-validate has no remark: " + remarks);
  std::string entry = kelvo_test::read_file(entry_file);
  expect(entry_value(entry, "StartupWMClass") == kId, "StartupWMClass is the program's name");
  expect(entry_value(entry, "Icon") == kId, "Icon is the program's name");
  const std::string comment = entry_value(entry, "Comment");
  expect(comment.find("MP4") != std::string::npos && comment.find("MP3") != std::string::npos &&
             comment.find("WAV") != std::string::npos && comment.find("M4A") != std::string::npos,
         "Comment names every kind of file the program makes: " + comment);
  expect(entry_value(entry, "Exec") == "kelvo-downloader" && fs::exists(prefix / "bin/kelvo-downloader"),
         "Exec names the installed program");
  for (int size : {48, 128, 256}) {
    std::string side = std::to_string(size);
    fs::path icon = prefix / "share/icons/hicolor" / (side + "x" + side) / "apps" / (std::string(kId) + ".png");
    // identify prints width x height, so a 48-pixel icon must print "48x48". A missing file prints
    // nothing and fails.
    expect(run("identify -format '%wx%h' '" + icon.string() + "' 2>/dev/null") == side + "x" + side,
           "icon at " + side + " pixels");
  }

  // The installed program, on a home of its own; a bus that is not there starts nothing.
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  // The program runs in the background and echo $! returns its pid. Its HOME, data and cache
  // folders lie inside the test folder. GDK_BACKEND=x11 gives the window an X11 WM_CLASS for xprop
  // to read.
  std::string pid_text = run("cd '" + home.string() + "' && HOME='" + home.string() + "' XDG_DATA_HOME='" +
                             home.string() + "/data' XDG_CACHE_HOME='" + home.string() +
                             "/cache' DBUS_SESSION_BUS_ADDRESS='unix:path=" + home.string() +
                             "/no-bus' GDK_BACKEND=x11 GTK_A11Y=none NO_AT_BRIDGE=1 '" +
                             (prefix / "bin/kelvo-downloader").string() + "' >/dev/null 2>&1 & echo $!");
  long pid = std::atol(pid_text.c_str());
  std::string wm_class;
  // Waits up to 180 seconds for xprop to print a value, or for the program to end. The comparison
  // below reports either outcome.
  kelvo_test::eventually(
      [&] {
        wm_class = run("xprop -name 'Kelvo Downloader' WM_CLASS 2>/dev/null");
        return wm_class.find('=') != std::string::npos || kelvo_test::process_ended(pid);
      },
      std::chrono::seconds(180));
  // xprop lists the instance name and the class name; both must be kId.
  const std::string want = std::string("WM_CLASS(STRING) = \"") + kId + "\", \"" + kId + "\"\n";
  expect(wm_class == want, "the window's WM_CLASS is the entry's StartupWMClass: " + wm_class);
  expect(kelvo_test::close_window("Kelvo Downloader"), "close request sent");
  // After the close request the program must end by itself within 60 seconds.
  expect(kelvo_test::eventually([&] { return kelvo_test::process_ended(pid); }, std::chrono::seconds(60)),
         "the program ends");
  return kelvo_test::window_checks_status();
}
