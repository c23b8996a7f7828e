// The window as a user sees it who presses Enter and then touches nothing: under a window
// manager, with the program's own CPU painting and the busy bar animating, Debian's real
// yt-dlp downloads a clip from a server on 127.0.0.1 at about 300 KB/s. From Enter on the
// test sends no input and asks the page nothing; it only takes screenshots and watches
// the files. Only when the job is over does it ask the page where its parts are, and
// judges the screenshots by those boxes: the bar filled with progress while the file was
// coming in, and the finished state within 2 s of the file being complete. The same for
// "Abbrechen" mid-download: "Abgebrochen." must be what stays.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "support/local_server.h"
#include "support/own_display.h"
#include "support/page_probe.h"
#include "support/program_process.h"
#include "support/screen.h"
#include "support/tool_stand_ins.h"
#include "support/window_checks.h"
#include "support/x11_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvo_test::PageState;
using kelvo_test::Rect;
using kelvo_test::Rgb;

using kelvo_test::expect;

std::string run(const std::string& command) { return kelvo_test::command_output(command); }

// Packed four bytes a pixel: a run keeps a few dozen of them.
struct Shot {
  Shot(Clock::time_point when, const Rect& where, const std::vector<Rgb>& seen) : at(when), area(where) {
    pixels.reserve(seen.size());
    for (const Rgb& p : seen) pixels.push_back(std::uint32_t(p.r) << 16 | std::uint32_t(p.g) << 8 | std::uint32_t(p.b));
  }
  Clock::time_point at;
  Rect area;
  std::vector<std::uint32_t> pixels;
  Rgb at_point(int x, int y) const {
    if (x < area.x || y < area.y || x >= area.right() || y >= area.bottom() || pixels.empty()) return {};
    const auto p = pixels[static_cast<std::size_t>((y - area.y) * area.width + (x - area.x))];
    return {int(p >> 16), int((p >> 8) & 0xFF), int(p & 0xFF)};
  }
  bool covers(const Rect& r) const {
    return r.x >= area.x && r.y >= area.y && r.right() <= area.right() && r.bottom() <= area.bottom();
  }
  // The two shots show the same pixels within r.
  bool same(const Shot& other, const Rect& r) const {
    for (int y = r.y; y < r.bottom(); ++y)
      for (int x = r.x; x < r.right(); ++x) {
        Rgb a = at_point(x, y), b = other.at_point(x, y);
        if (a.r != b.r || a.g != b.g || a.b != b.b) return false;
      }
    return true;
  }
};

// The bar's share filled in violet from its left end along its middle row, and whether
// nothing violet follows (a determinate bar; the busy bar's sliding piece is 30 % wide).
struct Fill {
  double share = 0;
  bool from_left_only = false;
};

Fill bar_fill(const Shot& shot, const Rect& bar) {
  const int y = bar.centre_y();
  int x = bar.x + 1;
  while (x < bar.right() - 1 && kelvo_test::violet(shot.at_point(x, y))) ++x;
  Fill fill{double(x - bar.x) / bar.width, true};
  for (; x < bar.right() - 1; ++x)
    if (kelvo_test::violet(shot.at_point(x, y))) fill.from_left_only = false;
  return fill;
}

const char* kSelectors = R"json({
  "url": "#url", "go": "#go", "stop": "#stop", "prog": "#prog", "bar": "#bar", "status": "#st",
  "secondary": "#sp", "card": "section.card", "row": "#list .it"})json";

struct Run {
  fs::path dir, tools, output, state_file;
  pid_t program = -1;
  kelvo_test::ScreenReader* screen = nullptr;
  int origin_x = 0, origin_y = 0;  // the window's place on the screen
};

// Clicks at a point of the window (mouse moved there first, as a user would).
void click(const Run& r, const Rect& box) { kelvo_test::click_centre(r.origin_x, r.origin_y, box); }

// Asks the probe for one report and waits for it.
PageState ask_page(const Run& r, int signal) { return kelvo_test::ask_page(r.program, r.state_file, signal); }

// Types a link into the field, as a user would, and lets the probe fall silent.
bool enter_link(const Run& r, const std::string& link) {
  PageState page = ask_page(r, kelvo_test::kReportSignal);
  if (!page["url"].shown || page["url"].disabled) {
    std::printf("  link field not ready: page %s, field shown %d, disabled %d\n", page.url.c_str(), page["url"].shown,
                page["url"].disabled);
    return false;
  }
  click(r, page["url"].box);
  // Keys typed before the field has the focus would go elsewhere.
  bool focused = kelvo_test::eventually([&] { return ask_page(r, kelvo_test::kReportSignal)["url"].focused; }, 30s);
  bool typed = false;
  for (int attempt = 0; focused && !typed && attempt < 3; ++attempt) {
    run("xdotool key --clearmodifiers ctrl+a BackSpace");
    run("xdotool type --delay 5 '" + link + "'");
    typed = kelvo_test::eventually(
        [&] {
          page = ask_page(r, kelvo_test::kReportSignal);
          return page["url"].value == link;
        },
        10s);
  }
  if (!typed) std::printf("  focused %d, the field holds \"%s\"\n", focused, page["url"].value.c_str());
  return typed && ask_page(r, kelvo_test::kQuietSignal).quiet;
}

// Screenshots of the area every 200 ms until stop() holds and `after` more has passed.
std::vector<Shot> watch(const Run& r, const Rect& area, const std::function<bool()>& stop,
                        Clock::time_point* stopped_at, std::chrono::milliseconds after, int limit_seconds) {
  std::vector<Shot> shots;
  const auto deadline = Clock::now() + std::chrono::seconds(limit_seconds);
  bool done = false;
  while (Clock::now() < deadline) {
    if (!done && stop()) {
      done = true;
      *stopped_at = Clock::now();
    }
    if (done && Clock::now() > *stopped_at + after) break;
    shots.emplace_back(Clock::now(), area, r.screen->area(area));
    std::this_thread::sleep_for(200ms);
  }
  return shots;
}

bool program_runs_tool(pid_t program, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (getpgid(std::stoi(pid)) != program) continue;
    if (kelvo_test::read_file(entry.path() / "cmdline").find(name) != std::string::npos) return true;
  }
  return false;
}

// What a person waits at most for the window to show a job's end: 2 s, and more only
// while the machine has more runnable work than processors (parallel builds and tests).
std::chrono::milliseconds end_budget() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (load <= processors) return 2000ms;
  std::printf("  load average %.1f on %ld processors: 6 s allowed instead of 2 s\n", load, processors);
  return 6000ms;
}

std::string seconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
  return text;
}

// The first shot that already shows what the final reference shows in the given boxes.
const Shot* first_showing(const std::vector<Shot>& shots, const Shot& reference, const std::vector<Rect>& boxes) {
  for (const auto& shot : shots) {
    bool all = true;
    for (const auto& box : boxes) all = all && shot.same(reference, box);
    if (all) return &shot;
  }
  return nullptr;
}

void road(Run& r, kelvo_test::LocalServer& server, const std::atomic<long>& long_sent) {
  std::string info;
  bool shown = kelvo_test::eventually(
      [&] {
        info = run("xwininfo -name 'Kelvo Downloader' 2>/dev/null");
        return info.find("IsViewable") != std::string::npos;
      },
      90s);
  if (!expect(shown, "window shown under the window manager")) return;
  r.origin_x = kelvo_test::xwininfo_field(info, "Absolute upper-left X");
  r.origin_y = kelvo_test::xwininfo_field(info, "Absolute upper-left Y");
  r.screen->set_origin(r.origin_x, r.origin_y);
  bool ready = kelvo_test::eventually(
      [&] {
        PageState s = kelvo_test::read_page_state(r.state_file);
        return s.valid && s.url.find("/kelvo-downloader/index.html") != std::string::npos && s["url"].shown;
      },
      90s);
  if (!expect(ready, "downloader page shown")) return;

  // 1. A download that runs to its end.
  const std::string link = server.origin() + "/clip.mp4";
  if (!expect(enter_link(r, link), "link typed, probe silent")) return;
  PageState before = kelvo_test::read_page_state(r.state_file);
  const Rect card = before["card"].box;
  const Rect area{card.x, card.y, card.width, std::min(before.height - card.y, card.height + 200)};
  run("xdotool key Return");
  const fs::path file = r.output / "clip.mp4";
  const auto whole = fs::file_size(r.dir / "clip.mp4");
  Clock::time_point complete;
  auto shots = watch(
      r, area, [&] { return fs::exists(file) && fs::file_size(file) == whole; }, &complete, 7s, 180);
  PageState page = ask_page(r, kelvo_test::kReportSignal);
  Shot reference{Clock::now(), area, r.screen->area(area)};
  if (!expect(complete != Clock::time_point{}, "the file arrived in the videos folder (" + std::to_string(shots.size()) +
                                                   " screenshots)"))
    return;
  expect(page["status"].text == "Fertig: clip.mp4" && page["row"].count == 1 && !page["stop"].shown &&
             !page["go"].disabled,
         "finished: \"Fertig: clip.mp4\", a row, \"Laden\" enabled (page says \"" + page["status"].text + "\")");
  const Rect bar = page["bar"].box, status = page["status"].box;
  if (!expect(reference.covers(bar) && reference.covers(status) && reference.covers(page["go"].box),
              "screenshots cover the bar, the status and \"Laden\""))
    return;
  int determinate = 0;
  double first = -1, last = -1;
  for (const auto& shot : shots) {
    if (shot.at >= complete) break;
    Fill fill = bar_fill(shot, bar);
    // Wider than the busy bar's piece, short of full, nothing violet after it.
    if (fill.from_left_only && fill.share > 0.32 && fill.share < 0.97) {
      ++determinate;
      if (first < 0) first = fill.share;
      last = fill.share;
    }
  }
  // The file takes some 8 s: progress must keep showing, not arrive as one late burst.
  expect(determinate >= 4 && last > first,
         "while the file came in, untouched, the bar showed growing progress (" + std::to_string(determinate) +
             " screenshots, " + std::to_string(first) + " -> " + std::to_string(last) + ")");
  const Shot* end = first_showing(shots, reference, {bar, status, page["go"].box});
  expect(end && end->at - complete <= end_budget(),
         "untouched, the finished state showed within 2 s of the file being complete (" +
             (end ? seconds(end->at - complete) : std::string("never")) + ")");

  // 2. "Abbrechen" mid-download.
  const std::string long_link = server.origin() + "/long.mp4";
  if (!expect(enter_link(r, long_link), "second link typed, probe silent")) return;
  run("xdotool key Return");
  bool midway = kelvo_test::eventually([&] { return long_sent > 1500 * 1000; }, 120s);
  if (!expect(midway, "the second download is under way")) return;
  page = ask_page(r, kelvo_test::kQuietSignal);
  if (!expect(page["stop"].shown, "\"Abbrechen\" shown while it runs")) return;
  click(r, page["stop"].box);
  Clock::time_point ended;
  shots = watch(
      r, area, [&] { return !program_runs_tool(r.program, "yt-dlp"); }, &ended, 7s, 120);
  page = ask_page(r, kelvo_test::kReportSignal);
  reference = Shot(Clock::now(), area, r.screen->area(area));
  if (!expect(ended != Clock::time_point{}, "the cancel ended yt-dlp")) return;
  expect(page["status"].text == "Abgebrochen." && page["secondary"].text.empty() && !page["stop"].shown &&
             !page["go"].disabled && page["row"].count == 1,
         "cancelled: \"Abgebrochen.\" alone, \"Laden\" enabled, no new row (page says \"" + page["status"].text +
             "\" \"" + page["secondary"].text + "\")");
  end = first_showing(shots, reference, {page["bar"].box, page["status"].box, page["secondary"].box, page["go"].box});
  expect(end && end->at - ended <= end_budget(), "untouched, the cancelled state showed within 2 s of yt-dlp's end (" +
                                            (end ? seconds(end->at - ended) : std::string("never")) + ")");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == std::string(kelvo_test::kProbedProgramArgument))
    kelvo_test::run_probed_program(argv[2], argv[3]);
  kelvo_test::TempDir dir;
  Run r;
  r.dir = dir.path();
  r.tools = r.dir / "data/Kelvo Downloader";
  r.output = r.dir / "Videos/Kelvo Downloader";
  r.state_file = (r.dir / "page-state.json").string();
  fs::create_directories(r.tools);
  fs::create_directories(r.output);

  // A real clip of about 2.5 MB, H.264/AAC: nothing to convert.
  const fs::path clip = r.dir / "clip.mp4";
  run("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25 "
      "-f lavfi -i sine=frequency=440 -t 4 -c:v libx264 -preset ultrafast -b:v 4M -pix_fmt yuv420p -c:a aac "
      "-shortest -movflags +faststart '" + clip.string() + "' </dev/null 2>&1");
  const std::string clip_bytes = kelvo_test::read_file(clip);
  std::string long_bytes;
  while (long_bytes.size() < 40u * 1000 * 1000) long_bytes += clip_bytes;

  // Copies, never links: the program makes its tools executable in place.
  for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe"}) fs::copy_file(std::string("/usr/bin/") + tool, r.tools / tool);
  std::ofstream(r.tools / "deno") << "#!/bin/sh\nexit 0\n";
  fs::permissions(r.tools / "deno", fs::perms::owner_all);

  kelvo_test::LocalServer server;
  std::atomic<long> long_sent{0};
  // About 300 KB/s, as a slow line would deliver.
  auto throttled = [&server](const std::string* bytes, std::atomic<long>* sent) {
    return [&server, bytes, sent](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(bytes->size(), "video/mp4",
                               [&server, bytes, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (server.stopping()) return false;
                                 const size_t n = std::min<size_t>(length, 15000);
                                 if (!sink.write(bytes->data() + offset, n)) return false;
                                 if (sent) *sent += static_cast<long>(n);
                                 std::this_thread::sleep_for(50ms);
                                 return true;
                               });
    };
  };
  server.routes().Get("/clip.mp4", throttled(&clip_bytes, nullptr));
  server.routes().Get("/long.mp4", throttled(&long_bytes, &long_sent));
  server.start();

  kelvo_test::OwnDisplay display;
  if (expect(display.ok() && !clip_bytes.empty(), "private X server and clip ready")) {
    kelvo_test::WindowManager manager;
    kelvo_test::ScreenReader screen;
    if (expect(manager.ok(), "window manager running") && expect(screen.open(), "screen readable")) {
      r.screen = &screen;
      // A bus that is not there: nothing is autolaunched that would outlive the test.
      r.program = kelvo_test::start_program({fs::read_symlink("/proc/self/exe").string(),
                                             kelvo_test::kProbedProgramArgument, r.state_file, kSelectors},
                                            r.dir, "unix:path=" + (r.dir / "no-bus").string());
      road(r, server, long_sent);
      if (waitpid(r.program, nullptr, WNOHANG) == 0) {
        expect(kelvo_test::close_window("Kelvo Downloader"), "close request sent");
        expect(kelvo_test::wait_exit(r.program, 60) == 0, "the program ends when its window is closed");
      }
      kill(-r.program, SIGKILL);
      waitpid(r.program, nullptr, WNOHANG);
    }
  }
  return kelvo_test::window_checks_status();
}
