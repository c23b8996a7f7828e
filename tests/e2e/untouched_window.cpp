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
#include "support/patience.h"
#include "support/probed_run.h"
#include "support/program_process.h"
#include "support/screen.h"
#include "support/shard.h"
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

using kelvo_test::ask_page;
using kelvo_test::click;
using kelvo_test::end_budget;
using kelvo_test::enter_link;
using kelvo_test::expect;
using kelvo_test::tool_runs;
using kelvo_test::seconds;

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

struct Run : kelvo_test::ProbedRun {
  kelvo_test::ScreenReader* screen = nullptr;
};

// Screenshots of the area every 200 ms until stop() holds and `after` more has passed.
std::vector<Shot> watch(const Run& r, const Rect& area, const std::function<bool()>& stop,
                        Clock::time_point* stopped_at, std::chrono::milliseconds after, int limit_seconds) {
  std::vector<Shot> shots;
  kelvo_test::Patience patience{std::chrono::seconds(limit_seconds)};
  bool done = false;
  while (!patience.over()) {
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

// The first shot that already shows what the final reference shows in the given boxes.
const Shot* first_showing(const std::vector<Shot>& shots, const Shot& reference, const std::vector<Rect>& boxes) {
  for (const auto& shot : shots) {
    bool all = true;
    for (const auto& box : boxes) all = all && shot.same(reference, box);
    if (all) return &shot;
  }
  return nullptr;
}

// The part of the window the screenshots take: the card and what shows below it.
Rect watched_area(const PageState& page) {
  const Rect card = page["card"].box;
  return {card.x, card.y, card.width, std::min(page.height - card.y, card.height + 200)};
}

// A download that runs to its end.
void finished_download(Run& r, kelvo_test::LocalServer& server) {
  const std::string link = server.origin() + "/clip.mp4";
  if (!expect(enter_link(r, link), "link typed, probe silent")) return;
  const Rect area = watched_area(kelvo_test::read_page_state(r.state_file));
  run("xdotool key Return");
  const fs::path file = r.output / "clip.mp4";
  const auto whole = fs::file_size(r.dir / "clip.mp4");
  Clock::time_point complete;
  auto shots = watch(
      r, area, [&] { return fs::exists(file) && fs::file_size(file) == whole; }, &complete,
      kelvo_test::patient(7s), 180);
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
}

// "Abbrechen" mid-download.
void cancelled_download(Run& r, kelvo_test::LocalServer& server, const std::atomic<long>& long_sent) {
  const std::string long_link = server.origin() + "/long.mp4";
  if (!expect(enter_link(r, long_link), "link of the long download typed, probe silent")) return;
  PageState page = kelvo_test::read_page_state(r.state_file);
  const Rect area = watched_area(page);
  const int rows = page["row"].count;
  run("xdotool key Return");
  bool midway = kelvo_test::eventually([&] { return long_sent > 1500 * 1000; }, 120s);
  if (!expect(midway, "the long download is under way")) return;
  page = ask_page(r, kelvo_test::kQuietSignal);
  if (!expect(page["stop"].shown, "\"Abbrechen\" shown while it runs")) return;
  click(r, page["stop"].box);
  Clock::time_point ended;
  auto shots = watch(
      r, area, [&] { return !tool_runs(r, "yt-dlp"); }, &ended, kelvo_test::patient(7s), 120);
  page = ask_page(r, kelvo_test::kReportSignal);
  const Shot reference{Clock::now(), area, r.screen->area(area)};
  if (!expect(ended != Clock::time_point{}, "the cancel ended yt-dlp")) return;
  expect(page["status"].text == "Abgebrochen." && page["secondary"].text.empty() && !page["stop"].shown &&
             !page["go"].disabled && page["row"].count == rows,
         "cancelled: \"Abgebrochen.\" alone, \"Laden\" enabled, no new row (page says \"" + page["status"].text +
             "\" \"" + page["secondary"].text + "\")");
  const Shot* end =
      first_showing(shots, reference, {page["bar"].box, page["status"].box, page["secondary"].box, page["go"].box});
  expect(end && end->at - ended <= end_budget(), "untouched, the cancelled state showed within 2 s of yt-dlp's end (" +
                                            (end ? seconds(end->at - ended) : std::string("never")) + ")");
}

// Each ending in a program of its own (support/shard.h).
void road(Run& r, kelvo_test::LocalServer& server, const std::atomic<long>& long_sent,
          const kelvo_test::Shard& shard) {
  if (!expect(shard.takes(0) || shard.takes(1), "a case to run") ||
      !expect(kelvo_test::downloader_shown(r), "window shown under the window manager, downloader page in it"))
    return;
  r.screen->set_origin(r.origin_x, r.origin_y);
  if (shard.takes(0)) finished_download(r, server);
  if (shard.takes(1)) cancelled_download(r, server, long_sent);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == std::string(kelvo_test::kProbedProgramArgument))
    kelvo_test::run_probed_program(argv[2], argv[3]);
  const kelvo_test::Shard shard(argc, argv);
  if (!expect(shard.valid(), "the cases to run are named")) return 1;
  kelvo_test::TempDir dir;
  Run r;
  kelvo_test::prepare_run(r, dir.path());
  const auto clips = kelvo_test::make_clips(r);
  const std::string& clip_bytes = clips.clip;
  const std::string& long_bytes = clips.long_clip;

  kelvo_test::LocalServer server;
  std::atomic<long> long_sent{0};
  auto stopping = [&server] { return server.stopping(); };
  server.routes().Get("/clip.mp4", kelvo_test::throttled(stopping, &clip_bytes, nullptr));
  server.routes().Get("/long.mp4", kelvo_test::throttled(stopping, &long_bytes, &long_sent));
  server.start();

  kelvo_test::OwnDisplay display;
  if (expect(display.ok() && !clip_bytes.empty(), "private X server and clip ready")) {
    kelvo_test::WindowManager manager;
    kelvo_test::ScreenReader screen;
    if (expect(manager.ok(), "window manager running") && expect(screen.open(), "screen readable")) {
      r.screen = &screen;
      kelvo_test::run_program(r, kSelectors, [&] { road(r, server, long_sent, shard); });
    }
  }
  return kelvo_test::window_checks_status();
}
