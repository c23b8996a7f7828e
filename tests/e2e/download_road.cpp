// The download road in the program's own window assembly, on an X server and a session
// bus of its own (the program runs as a child of this test, with the page probe that
// reports where the page's parts are and what state they are in):
// a link taken from the clipboard with "Einsetzen", Enter in the link field, a stand-in
// yt-dlp that records its arguments and "downloads" a real H.264/AAC MP4, the finished row,
// and the row's reveal button reaching the file manager over the session bus.
// Screenshots of each stage stay in the build folder.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "support/file_manager.h"
#include "support/own_display.h"
#include "support/patience.h"
#include "support/page_probe.h"
#include "support/program_process.h"
#include "support/screen.h"
#include "support/x11_window.h"

namespace {

using kelvo_test::start_program;
using kelvo_test::wait_exit;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int failures = 0;

bool expect(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
  return ok;
}

std::string run(const std::string& command) { return kelvo_test::command_output(command); }

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& file, const std::string& text, bool executable = false) {
  std::ofstream(file, std::ios::binary) << text;
  if (executable) fs::permissions(file, fs::perms::owner_all);
}

// Polls until the condition holds; false when it did not within the limit (stretched by
// the machine's load).
bool wait_until(const std::function<bool()>& condition, int seconds) {
  kelvo_test::Patience patience{std::chrono::seconds(seconds)};
  while (!condition()) {
    if (patience.over()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Starts a server that reports its address on a file descriptor (dbus-daemon
// --print-address) and ends with this test; returns its pid and first line.
pid_t start_server(std::vector<std::string> args, const std::string& fd_option, std::string* first_line) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    args.push_back(fd_option + std::to_string(fds[1]));  // "--print-address=<fd>"
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') first_line->push_back(c);
  close(fds[0]);
  return pid;
}

// Ends a server politely first, so that it removes its socket and lock files.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

void screenshot(const std::string& name) {
  std::string file = std::string(KELVO_BINARY_DIR) + "/" + name;
  run("import -window root '" + file + "' 2>/dev/null");
  std::printf("screenshot: %s\n", file.c_str());
}

// Clicks at a point of the window (mouse moved there first, as a user would).
void click(int x, int y) { run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"); }

// Puts text into the clipboard; xclip keeps serving it in the background. It takes the
// selection only after it has returned: false when the clipboard does not give the text.
bool set_clipboard(const fs::path& dir, const std::string& text) {
  write_file(dir / "clipboard.txt", text);
  run("xclip -selection clipboard -i '" + (dir / "clipboard.txt").string() + "' </dev/null >/dev/null 2>&1");
  return wait_until([&] { return run("xclip -selection clipboard -o 2>/dev/null") == text; }, 60);
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += "\n    " + part;
  return out;
}

// The parts of the downloader page the road looks at, by the page's own selectors.
const char* kSelectors = R"json({
  "titlebar": ".tb", "url": "#url", "paste": "#paste", "chosen": "#fmt .opt.on",
  "other": "#fmt .opt:not(.on)", "go": "#go", "stop": "#stop", "prog": "#prog", "bar": "#bar",
  "fill": "#bar > i", "status": "#st", "card": "section.card", "list_card": "section.card ~ section.card",
  "row": "#list .it", "reveal": "#list .it .btn", "hint": "#where"})json";

using kelvo_test::PageElement;
using kelvo_test::PageState;
using kelvo_test::Rect;
using kelvo_test::ScreenReader;
using kelvo_test::violet;

// The link field's text, right of an empty field's caret.
Rect field_text(const PageElement& url) {
  Rect text = url.box.inset(8);
  text.x += 13;
  text.width = std::min(240, text.width - 13);
  return text;
}

// A band a few pixels either side of the element's left edge, clear of its corners.
Rect left_edge(const PageElement& e) {
  return {e.box.x - 4, e.box.y + e.radius + 1, 8, std::max(1, e.box.height - 2 * e.radius - 2)};
}

// A small spot of the progress bar at a share of its length.
Rect bar_spot(const PageElement& bar, double at) {
  return {bar.box.x + int(bar.box.width * at) - 1, bar.box.centre_y() - 1, 3, 2};
}

double filled(const PageState& page) {
  return page["bar"].box.width > 0 ? double(page["fill"].box.width) / page["bar"].box.width : -1;
}

// The idle page against the look of its style sheet.
void check_idle_look(ScreenReader& screen, const PageState& page) {
  const Rect& card = page["card"].box;
  const Rect card_pad{card.x + 3, card.y + page["card"].radius + 2, 10, 20};
  const Rect gap{card.x + 20, card.bottom() + 4, card.width - 40, page["list_card"].box.y - card.bottom() - 8};
  const Rect title_top{page["titlebar"].box.x + 2, page["titlebar"].box.y + 1, 20, 2};
  struct Sample {
    Rect at;
    unsigned colour;
    const char* part;
  };
  const Sample samples[] = {
      {title_top, 0x2A2A2D, "title bar gradient starts at #2A2A2D"},
      {gap, 0x1C1C1E, "window background #1C1C1E between the cards"},
      {card_pad, 0x161618, "card background #161618"},
      {page["url"].face(), 0x111113, "link field background #111113"},
      {page["paste"].face(), 0x2C2C2E, "button background #2C2C2E"},
      {page["chosen"].face(), 0x2A2533, "selected format: rgba(133,103,171,.18) over the card"},
      {page["other"].face(), 0x111113, "other formats on #111113"},
  };
  for (const auto& s : samples) {
    auto got = screen.most(s.at);
    if (!expect(kelvo_test::near(got, kelvo_test::rgb(s.colour)), std::string("idle look: ") + s.part))
      std::printf("  got #%s\n", kelvo_test::hex(got).c_str());
  }
  expect(!page["stop"].shown, "idle look: \"Abbrechen\" hidden");
  expect(!page["prog"].shown, "idle look: progress area hidden");
  expect(!page["go"].disabled && screen.share(page["go"].face(), violet) > 0.5,
         "idle look: \"Laden\" in its violet gradient, enabled");
}

struct Paths {
  fs::path dir, tools, output, file, args, release, ffmpeg_calls;
  std::string link = "https://example.com/watch?v=road&list=x";
};

// The tools folder with stand-ins, the videos folder and the real clip the stand-in delivers.
bool prepare(const Paths& p) {
  for (const auto& sub : {p.tools, p.output.parent_path(), p.dir / "cache", p.dir / "config"})
    fs::create_directories(sub);
  write_file(p.dir / "config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Eigene Filme\"\n");
  const fs::path clip = p.dir / "clip.mp4";
  run("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 "
      "-f lavfi -i sine=frequency=440 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
      clip.string() + "' </dev/null 2>&1");
  if (!fs::exists(clip)) return false;
  // Copies, never links: a write through a link would replace the system's tool.
  fs::copy_file("/usr/bin/ffprobe", p.tools / "ffprobe");
  write_file(p.tools / "ffmpeg", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + p.ffmpeg_calls.string() + "'\nexit 1\n",
             true);
  write_file(p.tools / "deno", "#!/bin/sh\nexit 0\n", true);
  // The run waits for the test's release after its first progress line, so the running
  // page can be looked at; the wait is bounded so that a lost test leaves nothing behind.
  write_file(p.tools / "yt-dlp",
             "#!/bin/sh\n"
             "printf '%s\\0' \"$@\" > '" + p.args.string() + ".part'\n"
             "mv '" + p.args.string() + ".part' '" + p.args.string() + "'\n"
             "echo 'TITLE Road Clip'\n"
             "echo 'PROG  42.3%| 1.50MiB/s|  00:04'\n"
             "i=0\n"
             "while [ ! -e '" + p.release.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n"
             "echo 'WARNING: not for the page' >&2\n"
             "echo 'PROG 100.0%|1.50MiB/s|00:00'\n"
             // Where yt-dlp writes: the "-o" template's folder, the one it runs in.
             "for a; do [ \"$prev\" = -o ] && dir=$(/usr/bin/dirname \"$a\"); prev=$a; done\n"
             "cp '" + clip.string() + "' \"$dir/" + p.file.filename().string() + "\"\n"
             "echo \"FILE $dir/" + p.file.filename().string() + "\"\n"
             "exit 0\n",
             true);
  return true;
}

// yt-dlp's argument list for the page's default format ("Für den Schnitt"); it runs in the
// job's work folder, so the template names the file alone.
std::vector<std::string> expected_arguments(const Paths& p) {
  return {"--ffmpeg-location", p.tools.string(), "--no-playlist", "--newline", "--progress", "--no-colors",
          "--no-mtime", "--windows-filenames", "--trim-filenames", "120",
          "--encoding", "utf-8", "--parse-metadata", "%(title)S:%(file_title)s", "-o", "%(file_title).90B.%(ext)s",
          "--progress-template",
          "download:PROG %(progress._percent_str)s|%(progress._speed_str)s|%(progress._eta_str)s", "--print",
          "before_dl:TITLE %(title)j", "--print", "post_process:[Merger]", "--print", "after_move:FILE %(filepath)s",
          "--retries", "5",
          "--fragment-retries", "5", "-f",
          "bv*[vcodec^=avc1][height<=1080]+ba[ext=m4a]/bv*[vcodec^=avc1][height<=1080]+ba/"
          "bv*[vcodec!^=av01][height<=1080]+ba/b[height<=1080]/bv*+ba/b",
          "-S", "res,fps", "--merge-output-format", "mp4", "--", p.link};
}

// The road itself, with the program already started; the page reports to state_file.
void road(const Paths& p, pid_t pid, const std::string& state_file, ScreenReader& screen,
          kelvo_test::FileManager& manager) {
  std::string info;
  bool shown = wait_until(
      [&] {
        info = run("xwininfo -name 'Kelvo Downloader' 2>/dev/null");
        return info.find("IsViewable") != std::string::npos || waitpid(pid, nullptr, WNOHANG) == pid;
      },
      60);
  if (!expect(shown && info.find("IsViewable") != std::string::npos, "window shown")) return;
  screen.set_origin(kelvo_test::xwininfo_field(info, "Absolute upper-left X"), kelvo_test::xwininfo_field(info, "Absolute upper-left Y"));
  expect(kelvo_test::xwininfo_field(info, "Width") == 1440 && kelvo_test::xwininfo_field(info, "Height") == 900, "window is 1440 x 900");

  PageState page;
  // Waits until the page reports a state that passes the test.
  auto page_shows = [&](const std::function<bool(const PageState&)>& test, int seconds) {
    return wait_until(
        [&] {
          page = kelvo_test::read_page_state(state_file);
          return page.valid && test(page);
        },
        seconds);
  };

  bool ready = page_shows(
      [&](const PageState& s) {
        return s.url.find("/kelvo-downloader/index.html") != std::string::npos && s["paste"].shown &&
               screen.face_is(s["paste"].face(), 0x2C2C2E);
      },
      90);
  screenshot("download-idle.png");
  if (!expect(ready, "downloader page painted")) return;
  // The page's coordinates are the window's when the web view fills it.
  expect(page.width == 1440 && page.height == 900, "the page fills the window");
  expect(page["hint"].text == "Speichert in Eigene Filme › Kelvo Downloader",
         "the hint names the videos folder the user set: " + page["hint"].text);
  // Captions' widths tell which fonts the page got.
  std::printf("page: \"Laden\" %d px and \"Einsetzen\" %d px wide\n", page["go"].box.width,
              page["paste"].box.width);
  check_idle_look(screen, page);
  expect(page["url"].value.empty() && screen.brightest(field_text(page["url"])) < 0xC0,
         "link field empty: only the dim placeholder");

  // A clipboard text that is no link: the field only gets the focus.
  expect(set_clipboard(p.dir, "kein Link, nur Text"), "the clipboard holds a text");
  click(page["paste"].box.centre_x(), page["paste"].box.centre_y());
  expect(page_shows([&](const PageState& s) { return s["url"].focused && screen.any(left_edge(s["url"]), violet); },
                    30),
         "\"Einsetzen\" focuses the link field (violet focus border)");
  expect(page["url"].value.empty() && screen.brightest(field_text(page["url"])) < 0xC0,
         "clipboard text without http(s):// leaves the link field empty");

  // A link in the clipboard replaces the field's text.
  expect(set_clipboard(p.dir, "  " + p.link + "\n"), "the clipboard holds a link");
  click(page["paste"].box.centre_x(), page["paste"].box.centre_y());
  expect(page_shows(
             [&](const PageState& s) {
               return s["url"].value == p.link && screen.brightest(field_text(s["url"])) >= 0xF0;
             },
             30),
         "\"Einsetzen\" puts the clipboard's link into the field");

  run("xdotool key Return");
  bool started = wait_until([&] { return fs::exists(p.args); }, 120);
  if (!expect(started, "Enter in the link field starts the download tool")) {
    screenshot("download-failed.png");
    return;
  }
  auto got = split_nul(read_file(p.args));
  auto want = expected_arguments(p);
  if (!expect(got == want, "the download tool gets the argument list of \"Für den Schnitt\""))
    std::printf("  got:%s\n  want:%s\n", joined(got).c_str(), joined(want).c_str());

  bool running = page_shows(
      [&](const PageState& s) {
        return s["stop"].shown && s["prog"].shown && std::abs(filled(s) - 0.423) < 0.006 &&
               screen.face_is(s["stop"].face(), 0x2C2C2E) && violet(screen.most(bar_spot(s["bar"], 0.21))) &&
               screen.face_is(bar_spot(s["bar"], 0.7), 0x262628);
      },
      60);
  screenshot("download-running.png");
  if (!expect(running, "while running: \"Abbrechen\" shown, bar filled to 42.3 %"))
    std::printf("  filled %.3f, \"Abbrechen\" face #%s\n", filled(page),
                kelvo_test::hex(screen.most(page["stop"].face())).c_str());
  expect(page["go"].disabled && screen.share(page["go"].face(), violet) < 0.05,
         "while running: \"Laden\" dimmed (disabled)");
  write_file(p.release, "");

  bool finished = page_shows(
      [&](const PageState& s) {
        return s["row"].count == 1 && !s["stop"].shown && s["status"].text.rfind("Fertig: ", 0) == 0 &&
               std::abs(filled(s) - 1) < 0.002 && screen.face_is(s["row"].face(), 0x111113) &&
               screen.face_is(s["reveal"].face(), 0x2C2C2E);
      },
      120);
  screenshot("download-finished.png");
  expect(finished, "finished: a row in the list, \"Abbrechen\" hidden again");
  expect(!page["go"].disabled && screen.share(page["go"].face(), violet) > 0.5, "finished: \"Laden\" enabled again");
  expect(violet(screen.most(bar_spot(page["bar"], 0.03))) && violet(screen.most(bar_spot(page["bar"], 0.97))),
         "finished: the bar is full");
  const Rect status = page["status"].box;
  expect(page["status"].classes.find("err") == std::string::npos && screen.brightest(status) >= 0xF0 &&
             !screen.any(status, kelvo_test::error_red),
         "finished: status text in the main colour, not the error colour");
  expect(read_file(p.file) == read_file(p.dir / "clip.mp4"), "the file stays as delivered");
  expect(!fs::exists(p.ffmpeg_calls), "an H.264/AAC MP4 is not converted (ffmpeg not started)");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(p.output)) ++entries;
  expect(entries == 1, "the output folder holds the one file");
  if (!finished) return;

  expect(manager.owns_name(), "stand-in file manager on the session bus");
  click(page["reveal"].box.centre_x(), page["reveal"].box.centre_y());
  bool revealed = wait_until([&] { return !manager.calls().empty(); }, 60);
  screenshot("download-revealed.png");
  const std::string uri = "file://" + p.dir.string() + "/Eigene%20Filme/Kelvo%20Downloader/Road%20Clip.mp4";
  auto calls = manager.calls();
  if (!expect(revealed && calls == std::vector<std::string>{uri + " |"},
              "the reveal button asks the file manager to show " + uri))
    for (const auto& call : calls) std::printf("  call: %s\n", call.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == std::string(kelvo_test::kProbedProgramArgument))
    kelvo_test::run_probed_program(argv[2], argv[3]);
  char dir_template[] = "/tmp/kelvo-road-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  Paths p;
  p.dir = dir_template;
  p.tools = p.dir / "data/Kelvo Downloader";
  p.output = p.dir / "Eigene Filme/Kelvo Downloader";
  p.file = p.output / "Road Clip.mp4";
  p.args = p.dir / "yt-dlp-args";
  p.release = p.dir / "release";
  p.ffmpeg_calls = p.dir / "ffmpeg-calls";

  // A display of its own: clicks and keys go to whatever window is under the pointer,
  // and other window tests may be showing theirs at the same place.
  kelvo_test::OwnDisplay display;
  // A session bus that starts no services of its own.
  write_file(p.dir / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" +
                 (p.dir / "bus").string() +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 "<allow own=\"*\"/></policy></busconfig>\n");
  std::string bus;
  pid_t dbus = start_server({"dbus-daemon", "--nofork", "--config-file=" + (p.dir / "bus.conf").string()},
                            "--print-address=", &bus);

  if (expect(display.ok(), "private X server started (display " + display.name() + ")") &&
      expect(!bus.empty(), "private session bus started") && expect(prepare(p), "stand-in tools prepared")) {
    ScreenReader screen;
    kelvo_test::FileManager manager(bus);
    const std::string state_file = (p.dir / "page-state.json").string();
    pid_t pid = start_program({fs::read_symlink("/proc/self/exe").string(), kelvo_test::kProbedProgramArgument,
                               state_file, kSelectors},
                              p.dir, bus);
    if (expect(screen.open(), "screen readable")) road(p, pid, state_file, screen, manager);
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
      expect(kelvo_test::close_window("Kelvo Downloader"), "close request sent");
      int status = wait_exit(pid, 60);
      expect(status == 0, "exit status 0 after the window is closed (" + std::to_string(status) + ")");
    }
    kill(-pid, SIGKILL);  // whatever is left of the program's process group
    waitpid(pid, nullptr, 0);
  }
  write_file(p.release, "");  // lets a waiting stand-in end
  stop(dbus);
  std::error_code ignored;
  fs::remove_all(p.dir, ignored);
  return failures == 0 ? 0 : 1;
}
