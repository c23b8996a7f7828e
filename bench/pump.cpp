// Pump benchmark: a stand-in download tool prints short progress lines as fast as it
// can; run_download_tool forwards them into a real WebKitGTK window of our shell whose
// page handles each line as the downloader page does. Measures the lines per second
// the page receives and the longest stall of the UI thread while they stream.
//   xvfb-run -a -s "-screen 0 1920x1080x24" env GDK_BACKEND=x11 GTK_A11Y=none bench_pump [runs] [lines]
#include <glib.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/state.h"
#include "bridge/tool_run.h"
#include "shell/app.h"

using namespace kelvo_app;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The stand-in tool: count lines shaped like the real progress lines, in large writes.
int emit(long count) {
  // Output is gathered in a 64 KiB buffer and written in large chunks, so the tool spends little
  // time in system calls and the pipe fills as fast as possible.
  std::string out;
  out.reserve(1 << 16);
  char line[64];
  for (long i = 0; i < count; ++i) {
    // Each line copies the shape of a real progress line; for i = 123 it is "PROG 23.3|123
    // KiB/s|00:03".
    int n = std::snprintf(line, sizeof line, "PROG %ld.%ld|%ld KiB/s|00:%02ld\n", i % 100, i % 10, i % 5000,
                          i % 60);
    out.append(line, static_cast<std::size_t>(n));
    // The buffer is flushed once it is within one line buffer (64 bytes) of 64 KiB, so the next
    // line still fits in the reserved space; the last line always triggers a final flush.
    if (out.size() > (1 << 16) - sizeof line || i + 1 == count) {
      for (std::size_t done = 0; done < out.size();) {
        ssize_t w = write(1, out.data() + done, out.size() - done);
        // A failed or zero write, such as on a closed pipe, ends the tool with status 1 rather
        // than looping.
        if (w <= 0) return 1;
        done += static_cast<std::size_t>(w);
      }
      out.clear();
    }
  }
  return 0;
}

// Splits, counts and shows each line in a text node, as the downloader page does;
// counts painted frames while lines arrive.
const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><title>pump</title>
<body style="background:#1c1c1e;color:#fff;font:16px sans-serif">
<div id="status">-</div><div id="count">0</div><script>
const status = document.getElementById("status");
const counter = document.getElementById("count");
let buf = "", count = 0, expected = 0, first = 0, frames = 0, streaming = false;
window.beginRun = (n) => { buf = ""; count = 0; expected = n; frames = 0; streaming = false; };
function frame() { if (streaming) frames++; requestAnimationFrame(frame); }
requestAnimationFrame(frame);
function line(l) {
  if (count === 0) { first = performance.now(); streaming = true; }
  count++;
  status.textContent = l;
  counter.textContent = count;
  if (count === expected) {
    streaming = false;
    window.__kelvoIpc.invoke("done", {count, ms: performance.now() - first, frames});
  }
}
window.kelvoTask = function (s) {
  buf += s;
  for (let i = buf.indexOf("\n"); i >= 0; i = buf.indexOf("\n")) {
    const l = buf.slice(0, i);
    buf = buf.slice(i + 1);
    line(l);
  }
};
// Frames painted in half a second of quiet, to compare with the frames while streaming.
let idle = 0;
const idleCount = () => { idle++; if (idle < 1000) requestAnimationFrame(idleCount); };
requestAnimationFrame(idleCount);
setTimeout(() => { const fps = idle * 2; idle = 1000; window.__kelvoIpc.invoke("ready", {fps}); }, 500);
</script>)HTML";

// One run's figures, filled from the page's done report and from the UI thread's tick
// measurements.
struct Run {
  double page_lines_per_s = 0;
  double end_to_end_s = 0;
  double tool_done_s = 0;  // when run_download_tool returned: every line handed over
  double max_gap_ms = 0;
  double frames_per_s = 0;
};

// Holds the settings from the command line and the state shared by the tick timer, the invoke
// handler and the pump thread.
struct Bench {
  int runs = 3;
  long lines = 200000;
  fs::path tools;
  std::vector<Run> results;
  // UI thread only, apart from the atomics.
  std::atomic<bool> measuring{false};
  // Written by the pump thread when run_download_tool returns and read on the UI thread, hence
  // atomic.
  std::atomic<double> tool_done_s{0};
  Clock::time_point start, last_tick;
  double max_gap_ms = 0;
};
Bench bench;

// A 5 ms timer on the UI thread: the gap between its runs is how long the thread was busy.
gboolean tick(gpointer) {
  // The timer fires every 5 ms, so a gap of 40 ms means the UI thread was blocked for about 35 ms
  // before it could run the timer again.
  auto now = Clock::now();
  if (bench.measuring)
    bench.max_gap_ms = std::max(bench.max_gap_ms, std::chrono::duration<double, std::milli>(now - bench.last_tick).count());
  bench.last_tick = now;
  return G_SOURCE_CONTINUE;
}

// The page counter is reset before the tool starts, so the first streamed line begins a fresh
// count toward bench.lines.
void start_run(const shell::WindowPtr& window) {
  window->eval("window.beginRun(" + std::to_string(bench.lines) + ")");
  bench.max_gap_ms = 0;
  // last_tick is reset together with start, so the first gap is measured from this run's start and
  // not from a tick before it.
  bench.last_tick = bench.start = Clock::now();
  bench.measuring = true;
  // The tool runs on its own thread because run_download_tool blocks until the tool exits.
  std::thread([window] {
    auto pid = std::make_shared<bridge::Cell<std::optional<std::uint32_t>>>();
    bridge::JobFiles files;
    auto result = bridge::run_download_tool(pid, window, bench.tools, {"--emit", std::to_string(bench.lines)}, true, files);
    bench.tool_done_s = std::chrono::duration<double>(Clock::now() - bench.start).count();
    // A run that fails or delivers a different number of lines ends the whole process; _exit from
    // this detached thread also stops the UI.
    if (!result.succeeded || result.lines.size() != static_cast<std::size_t>(bench.lines)) {
      std::fprintf(stderr, "tool run failed (%zu lines)\n", result.lines.size());
      _exit(1);
    }
  }).detach();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper middle value; with four runs it is the third smallest.
  return v[v.size() / 2];
}

void finish() {
  std::vector<double> rate, e2e, gap, fps;
  for (const auto& r : bench.results) {
    rate.push_back(r.page_lines_per_s);
    e2e.push_back(r.end_to_end_s);
    gap.push_back(r.max_gap_ms);
    fps.push_back(r.frames_per_s);
  }
  std::printf("\nmedian  %.0f lines/s at the page | %.2f s end to end | longest UI stall %.1f ms (worst %.1f ms) | %.1f frames/s\n",
              median(rate), median(e2e), median(gap), *std::max_element(gap.begin(), gap.end()), median(fps));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory of the program process (UI and pump threads): %.1f MiB\n", usage.ru_maxrss / 1024.0);
  std::fflush(stdout);
  // The tools directory's parent is the mkdtemp directory, so data and cache go with it; _exit
  // follows without returning to the main loop.
  fs::remove_all(bench.tools.parent_path());
  _exit(0);
}

bool handle(shell::Invocation& call) {
  if (call.command == "ready") {
    call.responder.resolve(nullptr);
    // The idle frame rate is printed only for information; the first run starts right away.
    if (call.args) std::printf("idle page: %d frames/s\n", call.args->value("fps", 0));
    start_run(call.window);
    return true;
  }
  if (call.command != "done") return false;
  call.responder.resolve(nullptr);
  // Stopping the measurement here keeps the pause between runs out of max_gap_ms.
  bench.measuring = false;
  const json args = call.args ? *call.args : json::object();
  Run r;
  double ms = args.value("ms", 0.0);
  long count = args.value("count", 0L);
  // With 200000 lines in 4000 ms the rate is 200000 / 4 = 50000 lines per second; zero ms gives 0,
  // not a division by zero.
  r.page_lines_per_s = ms > 0 ? count / (ms / 1000) : 0;
  r.end_to_end_s = std::chrono::duration<double>(Clock::now() - bench.start).count();
  r.tool_done_s = bench.tool_done_s;
  r.max_gap_ms = bench.max_gap_ms;
  r.frames_per_s = ms > 0 ? args.value("frames", 0) / (ms / 1000) : 0;
  bench.results.push_back(r);
  std::printf("run %zu  %ld lines  %8.0f lines/s at the page  tool done %.2f s  last line %.2f s  "
              "longest UI stall %6.1f ms  %5.1f frames/s\n",
              bench.results.size(), count, r.page_lines_per_s, r.tool_done_s, r.end_to_end_s, r.max_gap_ms,
              r.frames_per_s);
  std::fflush(stdout);
  // finish does not return, so after the last run no further run is scheduled.
  if (static_cast<int>(bench.results.size()) == bench.runs) finish();
  // A quiet second between runs lets the page settle.
  auto window = call.window;
  // The window handle is copied to the heap for the C callback; the destroy notify deletes it once
  // the one-shot source returns G_SOURCE_REMOVE.
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 1, [](gpointer data) -> gboolean {
    auto* w = static_cast<shell::WindowPtr*>(data);
    start_run(*w);
    return G_SOURCE_REMOVE;
  }, new shell::WindowPtr(window), [](gpointer data) { delete static_cast<shell::WindowPtr*>(data); });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Started as the tool through the yt-dlp symlink, the program only writes the requested number
  // of lines and exits.
  if (argc == 3 && std::string(argv[1]) == "--emit") return emit(atol(argv[2]));
  // A value of zero or a non-number still gives at least one run and one line.
  if (argc > 1) bench.runs = std::max(1, atoi(argv[1]));
  if (argc > 2) bench.lines = std::max(1L, atol(argv[2]));

  char dir[] = "/tmp/kelvo-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  // Pointing the XDG folders into the temporary directory keeps the shell's data and cache out of
  // the user's own folders.
  setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (std::string(dir) + "/cache").c_str(), 1);
  bench.tools = fs::path(dir) / "tools";
  fs::create_directories(bench.tools);
  fs::create_directories(fs::path(dir) / "data");
  fs::create_directories(fs::path(dir) / "cache");
  // run_download_tool finds a yt-dlp in the tools folder, and that is this same executable, so the
  // tool is the emit mode above.
  fs::create_symlink(fs::canonical("/proc/self/exe"), bench.tools / "yt-dlp");

  shell::AppConfig config;
  config.product_name = "Kelvo Bench";
  config.identifier = "kelvo-bench-pump";
  config.package.name = "Kelvo Bench";
  // Every asset path returns the benchmark page, whichever page the window asks for.
  config.assets = [](const std::string&) { return shell::AssetResponse{200, "text/html", kPage}; };

  shell::Builder builder;
  builder.invoke_handler(handle);
  builder.setup([](const shell::App& app) -> std::optional<std::string> {
    shell::WindowDescription d;
    d.label = "main";
    d.page = "index.html";
    d.title = "Kelvo Bench";
    d.width = 1000;
    d.height = 700;
    d.background = {0x1C, 0x1C, 0x1E, 0xFF};
    return app.create_window(std::move(d));
  });
  std::string error;
  auto runtime = builder.build(std::move(config), &error);
  if (!runtime) {
    std::fprintf(stderr, "build: %s\n", error.c_str());
    return 1;
  }
  std::printf("%ld lines a run, %d runs\n", bench.lines, bench.runs);
  // Added after the build, this timer shares the UI thread's main loop and measures its stalls.
  g_timeout_add(5, tick, nullptr);
  // A watchdog ends the process with status 1 if the runs have not finished within 300 seconds.
  g_timeout_add_seconds(300, [](gpointer) -> gboolean {
    std::fprintf(stderr, "timed out\n");
    _exit(1);
  }, nullptr);
  runtime->run();
}
