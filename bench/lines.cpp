// Line benchmark: the program as main() assembles it, its real downloader page, and a
// stand-in yt-dlp (this binary, copied into the tools folder) that prints status lines
// carrying the time they were printed. The page starts each job itself (link typed and
// "Laden" clicked from a script of its own), so its busy bar animates while the lines
// come; nothing is asked of the page until the job's END has arrived.
//   quiet: two lines 5 s apart: the UI stalls the animating window has without lines;
//   delay: a line every 20 ms; the page notes when each arrived in window.kelvoTask and
//          when the next animation frame after it began (the page showing it), against
//          the tool's CLOCK_REALTIME stamp (same machine, same clock);
//   burst: 200,000 lines as fast as the tool can print them; lines/s at the page, peak
//          memory (VmHWM) of the UI process, longest lateness of a high-priority timer.
// A stall is shown with the UI thread's CPU time within it: on a loaded machine much of
// a stall can be the thread waiting for a CPU rather than working. The UI process's PSS is
// read once the window has been still for a while after start and after each burst.
// bench_frames compares heap policies through two switches read only here:
// KELVO_BENCH_MMAP_THRESHOLD and KELVO_BENCH_TRIM_THRESHOLD (bytes; 0 leaves glibc's own)
// and KELVO_BENCH_HEAP_TRIM=0|1.
// Needs an X server; starts openbox when no window manager runs.
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench_lines [delay-runs=3] [burst-runs=3] [burst-lines=200000]
#include <glib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/state.h"
#include "config/app_context.h"
#include "config/asset_table.h"
#include "main/invoke_handler.h"
#include "main/configuration.h"
#include "main/main_window.h"
#include "platform/fatal.h"
#include "platform/thread.h"
#include "shell/app.h"
#include "shell/gtk/heap_policy.h"
#include "lines_probe.h"

using namespace kelvo_app;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDelayLines = 300;
constexpr int kDelayIntervalMs = 20;
constexpr int kQuietMs = 5000;
// Long enough for the window to be still and the shell to have trimmed its heap.
constexpr guint kSettleMs = 4000;

long long realtime_us() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

bool write_all(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t w = write(1, text.data() + done, text.size() - done);
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

std::string stamped_line(long i) {
  return "STAT Zeile " + std::to_string(i) + " " + std::to_string(realtime_us()) + "\n";
}

// The stand-in yt-dlp: what it prints is read from "bench-mode" beside it.
int stand_in(const fs::path& self) {
  std::ifstream in(self.parent_path() / "bench-mode");
  std::string mode;
  long count = 0, interval_ms = 0;
  in >> mode >> count >> interval_ms;
  if (mode == "delay") {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long i = 0; i < count; ++i) {
      next.tv_nsec += interval_ms * 1000000L;
      while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      if (!write_all(stamped_line(i))) return 1;
    }
  } else {
    std::string out;
    for (long i = 0; i < count; ++i) {
      out += stamped_line(i);
      if (out.size() > 60000 || i + 1 == count) {
        if (!write_all(out)) return 1;
        out.clear();
      }
    }
  }
  std::ofstream(self.parent_path() / "bench-done") << realtime_us();
  return 0;
}

struct Bench {
  int delay_runs = 3, burst_runs = 3;
  long burst_lines = 200000;
  fs::path dir, tools;
  int runs_started = 0;
  std::vector<double> arrived, shown;  // every delay run's lines, ms
  std::vector<double> delay_stalls, delay_work;
  std::vector<double> burst_rates, burst_hwm, burst_web_hwm, burst_stalls, burst_work, burst_last;
  bool measuring = false;
  Clock::time_point last_tick;
  double last_tick_cpu_ms = 0;
  // Lateness of the UI thread. Under load a gap may be time the thread waited for a CPU:
  // the thread's own CPU time within the gap tells work from waiting.
  struct Gap {
    double end_ms;  // CLOCK_REALTIME
    double length_ms, cpu_ms;
  };
  std::vector<Gap> gaps;
  struct Work {
    double at_ms, cpu_ms, faults;  // CLOCK_REALTIME; the UI thread's CPU time and page faults so far
  };
  std::vector<Work> work;  // per tick
  double delay_cpu_ms = 0, delay_faults = 0, delay_frames = 0, delay_span_s = 0;
  struct Memory {
    double pss = 0, anon = 0;  // MiB, UI process
  };
  Memory at_start, after_burst;  // once the window was still
  std::string mode;
  double start_rss = 0;  // MiB, UI process, when the run began
};
Bench bench;

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

gboolean tick(gpointer) {
  auto now = Clock::now();
  const double cpu = thread_cpu_ms();
  const double gap = std::chrono::duration<double, std::milli>(now - bench.last_tick).count();
  if (bench.measuring && gap > 10)
    bench.gaps.push_back({static_cast<double>(realtime_us()) / 1000, gap, cpu - bench.last_tick_cpu_ms});
  bench.last_tick = now;
  bench.last_tick_cpu_ms = cpu;
  if (bench.measuring) {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    bench.work.push_back(
        {static_cast<double>(realtime_us()) / 1000, cpu, static_cast<double>(usage.ru_minflt + usage.ru_majflt)});
  }
  return G_SOURCE_CONTINUE;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double status_kib(const std::string& pid, const std::string& field) {
  std::istringstream in(read_text("/proc/" + pid + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
  return 0;
}

// The web process below this one (this process is their subreaper; WebKit's process
// names are cut to 15 characters).
std::string web_process() {
  std::map<std::string, std::string> parent;
  std::vector<std::string> web;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    rest >> state >> parent[pid];
    if (stat.find("(WebKitWebProces") != std::string::npos) web.push_back(pid);
  }
  const std::string self = std::to_string(getpid());
  for (const auto& pid : web)
    for (std::string up = parent[pid]; !up.empty() && up != "0"; up = parent[up])
      if (up == self) return pid;
  return {};
}

// Peak resident memory counts from here on (writing 5 to clear_refs resets VmHWM).
void reset_peaks() {
  std::ofstream("/proc/self/clear_refs") << "5";
  if (auto web = web_process(); !web.empty()) std::ofstream("/proc/" + web + "/clear_refs") << "5";
}

// A field of this process's smaps_rollup ("Pss", "Anonymous"), MiB.
double rollup_mib(const std::string& field) {
  std::istringstream in(read_text("/proc/self/smaps_rollup"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024;
  return 0;
}

// The UI thread's work so far at the first tick from realtime ms on.
Bench::Work ui_work_at(double ms) {
  for (const auto& work : bench.work)
    if (work.at_ms >= ms) return work;
  return bench.work.empty() ? Bench::Work{} : bench.work.back();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

void summary() {
  std::printf("\nload average now %.1f\n", load_average());
  if (!bench.shown.empty())
    std::printf("delay, %zu lines: shown median %.1f ms, p99 %.1f ms, max %.1f ms | arrived median %.1f ms, p99 %.1f ms"
                " | longest UI stall %.1f ms, most UI-thread work in one %.1f ms\n",
                bench.shown.size(), percentile(bench.shown, 0.5), percentile(bench.shown, 0.99),
                percentile(bench.shown, 1), percentile(bench.arrived, 0.5), percentile(bench.arrived, 0.99),
                percentile(bench.delay_stalls, 1), percentile(bench.delay_work, 1));
  if (!bench.burst_rates.empty())
    std::printf("burst, median of %zu: %.0f lines/s, last line arrived %.2f s after the first was printed, UI process "
                "peak %.1f MiB (max %.1f), web process peak %.1f MiB, longest UI stall %.1f ms (max %.1f), most "
                "UI-thread work in one %.1f ms (max %.1f)\n",
                bench.burst_rates.size(), percentile(bench.burst_rates, 0.5), percentile(bench.burst_last, 0.5),
                percentile(bench.burst_hwm, 0.5), percentile(bench.burst_hwm, 1), percentile(bench.burst_web_hwm, 0.5),
                percentile(bench.burst_stalls, 0.5), percentile(bench.burst_stalls, 1),
                percentile(bench.burst_work, 0.5), percentile(bench.burst_work, 1));
  std::printf("UI process once still, PSS (anonymous): %.1f (%.1f) MiB after start, %.1f (%.1f) MiB after the last "
              "burst\n",
              bench.at_start.pss, bench.at_start.anon, bench.after_burst.pss, bench.after_burst.anon);
  // One line for bench_frames.
  std::printf("FRAMES cpu_per_frame=%.2f faults_per_frame=%.0f fps=%.2f shown_median=%.1f shown_p99=%.1f "
              "pss_start=%.1f pss_burst=%.1f anon_start=%.1f anon_burst=%.1f\n",
              bench.delay_frames > 0 ? bench.delay_cpu_ms / bench.delay_frames : 0,
              bench.delay_frames > 0 ? bench.delay_faults / bench.delay_frames : 0,
              bench.delay_span_s > 0 ? bench.delay_frames / bench.delay_span_s : 0, percentile(bench.shown, 0.5),
              percentile(bench.shown, 0.99), bench.at_start.pss, bench.after_burst.pss, bench.at_start.anon,
              bench.after_burst.anon);
  std::fflush(stdout);
}

// The next run's mode, written where the stand-in reads it; "" when all are done.
std::string begin_next_run() {
  const int n = bench.runs_started++;
  if (n > bench.delay_runs + bench.burst_runs) return {};
  bench.mode = n == 0 ? "quiet" : n <= bench.delay_runs ? "delay" : "burst";
  fs::remove(bench.tools / "bench-done");
  std::ofstream mode(bench.tools / "bench-mode");
  if (bench.mode == "quiet")  // the busy bar alone, for what the window costs without lines
    mode << "delay 2 " << kQuietMs;
  else if (bench.mode == "delay")
    mode << "delay " << kDelayLines << " " << kDelayIntervalMs;
  else
    mode << "burst " << bench.burst_lines << " 0";
  reset_peaks();
  bench.start_rss = status_kib("self", "VmRSS") / 1024;
  bench.gaps.clear();
  bench.work.clear();
  bench.last_tick = Clock::now();
  bench.last_tick_cpu_ms = thread_cpu_ms();
  bench.measuring = true;
  return bench.mode;
}

// Stalls that overlapped [from, to] (realtime ms): the longest (5 ms, the timer's period,
// if none) with the UI thread's CPU time within it, and the most CPU time within one.
struct Stalls {
  Bench::Gap longest{0, 5, 0};
  double most_work_ms = 0;
};

Stalls stalls_within(double from, double to) {
  Stalls found;
  for (const auto& gap : bench.gaps) {
    if (gap.end_ms < from || gap.end_ms - gap.length_ms > to) continue;
    if (gap.length_ms > found.longest.length_ms) found.longest = gap;
    found.most_work_ms = std::max(found.most_work_ms, gap.cpu_ms);
  }
  return found;
}

void record(const json& r) {
  bench.measuring = false;
  const double first_sent = r.value("firstSent", 0.0), last_arrival = r.value("lastArrival", 0.0);
  // From the first line printed until the last was shown.
  const Stalls stalls = stalls_within(first_sent, std::max(r.value("shownLast", 0.0), last_arrival));
  const long lines = r.value("lines", 0L);
  const long expected = bench.mode == "quiet" ? 2 : bench.mode == "delay" ? kDelayLines : bench.burst_lines;
  const double span_s = (last_arrival - first_sent) / 1000;
  const int frames = r.value("frames", 0);
  std::printf("%s run: %ld lines%s, busy bar in %.0f %% of %.1f frames/s | ", bench.mode.c_str(), lines,
              lines == expected ? "" : " (LINES MISSING)", frames > 0 ? 100.0 * r.value("busyFrames", 0) / frames : 0,
              span_s > 0 ? frames / span_s : 0);
  const auto shown = r.value("shown", std::vector<double>{});
  if (bench.mode == "quiet") {
    std::printf("%.1f s of the busy bar without lines", span_s);
  } else if (bench.mode == "delay") {
    const auto arrived = r.value("arrived", std::vector<double>{});
    bench.arrived.insert(bench.arrived.end(), arrived.begin(), arrived.end());
    bench.shown.insert(bench.shown.end(), shown.begin(), shown.end());
    bench.delay_stalls.push_back(stalls.longest.length_ms);
    bench.delay_work.push_back(stalls.most_work_ms);
    // The UI thread's work per page frame while lines came (the busy bar animating).
    const Bench::Work from = ui_work_at(r.value("firstArrival", 0.0)), to = ui_work_at(last_arrival);
    bench.delay_cpu_ms += to.cpu_ms - from.cpu_ms;
    bench.delay_faults += to.faults - from.faults;
    bench.delay_frames += frames;
    bench.delay_span_s += span_s;
    const double per_frame = frames > 0 ? 1.0 / frames : 0;
    std::printf("UI thread per frame %.1f ms CPU, %.0f page faults | ", (to.cpu_ms - from.cpu_ms) * per_frame,
                (to.faults - from.faults) * per_frame);
    std::printf("shown median %.1f ms, p99 %.1f ms, max %.1f ms | arrived median %.1f ms, p99 %.1f ms",
                percentile(shown, 0.5), percentile(shown, 0.99), percentile(shown, 1), percentile(arrived, 0.5),
                percentile(arrived, 0.99));
  } else {
    const double rate = span_s > 0 ? static_cast<double>(lines) / span_s : 0;
    const double hwm = status_kib("self", "VmHWM") / 1024;
    const auto web = web_process();
    const double web_hwm = web.empty() ? 0 : status_kib(web, "VmHWM") / 1024;
    bench.burst_rates.push_back(rate);
    bench.burst_last.push_back(span_s);
    bench.burst_hwm.push_back(hwm);
    bench.burst_web_hwm.push_back(web_hwm);
    bench.burst_stalls.push_back(stalls.longest.length_ms);
    bench.burst_work.push_back(stalls.most_work_ms);
    std::printf("%.0f lines/s (last arrived %.2f s after the first was printed, shown %.0f ms after it was printed) | "
                "UI process peak %.1f MiB (%.1f at the start), web process peak %.1f MiB",
                rate, span_s, shown.empty() ? 0 : shown.back(), hwm, bench.start_rss, web_hwm);
  }
  std::printf(" | longest UI stall %.1f ms (UI thread on the CPU %.1f ms of it), most UI-thread work in one %.1f ms | "
              "load %.1f\n",
              stalls.longest.length_ms, stalls.longest.cpu_ms, stalls.most_work_ms, load_average());
  std::fflush(stdout);
}

// The next run; with memory, once the window has been still for a while and its memory read.
void next_run(Bench::Memory* memory, shell::Responder responder) {
  auto* pending = new std::pair<Bench::Memory*, shell::Responder>(memory, std::move(responder));
  g_timeout_add_full(G_PRIORITY_DEFAULT, memory ? kSettleMs : 0, [](gpointer data) -> gboolean {
    auto [memory, responder] = *static_cast<std::pair<Bench::Memory*, shell::Responder>*>(data);
    if (memory) *memory = {rollup_mib("Pss"), rollup_mib("Anonymous")};
    std::string next = begin_next_run();
    if (next.empty()) {
      summary();
      std::error_code ignored;
      fs::remove_all(bench.dir, ignored);
      _exit(0);
    }
    responder.resolve(next);
    return G_SOURCE_REMOVE;
  }, pending, [](gpointer data) { delete static_cast<std::pair<Bench::Memory*, shell::Responder>*>(data); });
}

bool handle(shell::Invocation& call) {
  if (call.command == "bench_ready") {
    next_run(&bench.at_start, call.responder);
    return true;
  }
  if (call.command == "bench_result") {
    record(call.args ? *call.args : json::object());
    next_run(bench.mode == "burst" ? &bench.after_burst : nullptr, call.responder);
    return true;
  }
  return app::invoke_handler(call);
}

// A job whose lines never reach the page would leave the benchmark waiting for ever:
// 30 s after the tool ended, say so; a key press (which wakes the window) follows.
gboolean watchdog(gpointer) {
  static int pressed_for = -1;
  if (!bench.measuring) return G_SOURCE_CONTINUE;
  std::string done = read_text(bench.tools / "bench-done");
  if (done.empty()) return G_SOURCE_CONTINUE;
  const double since = static_cast<double>(realtime_us() - std::atoll(done.c_str())) / 1e6;
  if (since > 30 && pressed_for != bench.runs_started) {
    pressed_for = bench.runs_started;
    std::printf("%s run: the job's END has not reached the page %.0f s after the tool ended; pressing Shift\n",
                bench.mode.c_str(), since);
    std::fflush(stdout);
    if (std::system("xdotool key shift") != 0) std::printf("xdotool failed\n");
  } else if (since > 90) {
    std::printf("%s run: still no END 90 s after the tool ended; giving up\n", bench.mode.c_str());
    summary();
    _exit(1);
  }
  return G_SOURCE_CONTINUE;
}

bool window_manager_runs() {
  return std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0;
}

pid_t start_window_manager() {
  if (window_manager_runs()) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200 && !window_manager_runs(); ++i) usleep(50000);
  if (!window_manager_runs()) platform::fatal("no window manager: openbox did not start (apt-get install openbox)");
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (fs::path(argv[0]).filename() == "yt-dlp") return stand_in(fs::read_symlink("/proc/self/exe"));
  if (argc > 1) bench.delay_runs = std::max(0, atoi(argv[1]));
  if (argc > 2) bench.burst_runs = std::max(0, atoi(argv[2]));
  if (argc > 3) bench.burst_lines = std::max(1L, atol(argv[3]));
  if (!getenv("DISPLAY")) platform::fatal("needs an X server (xvfb-run)");
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  shell::gtk::HeapPolicy heap;
  if (const char* bytes = getenv("KELVO_BENCH_MMAP_THRESHOLD")) heap.mmap_threshold = std::strtoul(bytes, nullptr, 10);
  if (const char* bytes = getenv("KELVO_BENCH_TRIM_THRESHOLD")) heap.trim_threshold = std::strtoul(bytes, nullptr, 10);
  if (const char* trim = getenv("KELVO_BENCH_HEAP_TRIM")) heap.trim_when_still = std::string(trim) != "0";
  shell::gtk::set_heap_policy(heap);
  std::printf("heap: mmap threshold %zu, trim threshold %zu (0: glibc's own), trim when still %s\n",
              heap.mmap_threshold, heap.trim_threshold, heap.trim_when_still ? "on" : "off");

  char dir[] = "/tmp/kelvo-bench-lines-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  bench.dir = dir;
  for (const char* sub : {"data", "cache", "config", "Videos"}) fs::create_directories(bench.dir / sub);
  setenv("HOME", dir, 1);
  setenv("XDG_DATA_HOME", (bench.dir / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (bench.dir / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (bench.dir / "config").c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // A bus that is not there: nothing is autolaunched that would outlive the benchmark.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (bench.dir / "no-bus").string()).c_str(), 1);
  pid_t manager = start_window_manager();

  shell::Builder builder;
  builder.plugin_opener();
  builder.manage(bridge::State{});
  builder.invoke_handler(handle);
  builder.setup([](const shell::App& app) -> std::optional<std::string> {
    auto d = app::main_window_description(app);
    d.init_scripts.push_back(kelvo_bench::kLinesProbe);
    return app.create_window(std::move(d));
  });
  shell::AppConfig config = app::build_configuration();
  std::string error;
  bench.tools = bench.dir / "data" / config.package.name;
  fs::create_directories(bench.tools);
  fs::copy_file("/proc/self/exe", bench.tools / "yt-dlp");
  fs::permissions(bench.tools / "yt-dlp", fs::perms::owner_all);
  for (const char* stub : {"ffmpeg", "ffprobe", "deno"}) {
    std::ofstream(bench.tools / stub) << "#!/bin/sh\nexit 0\n";
    fs::permissions(bench.tools / stub, fs::perms::owner_all);
  }
  auto runtime = builder.build(std::move(config), &error);
  if (!runtime) platform::fatal("build: " + error);
  const char* cpu = getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  std::printf("window manager: %s | WEBKIT_SKIA_ENABLE_CPU_RENDERING=%s | load average %.1f\n",
              manager > 0 ? "openbox (started here)" : "already running", cpu ? cpu : "(unset)", load_average());
  std::printf("a quiet run, %d delay runs of %d lines every %d ms, %d burst runs of %ld lines\n", bench.delay_runs,
              kDelayLines, kDelayIntervalMs, bench.burst_runs, bench.burst_lines);
  std::fflush(stdout);
  g_timeout_add_full(G_PRIORITY_HIGH, 5, tick, nullptr, nullptr);
  g_timeout_add_full(G_PRIORITY_HIGH, 1000, watchdog, nullptr, nullptr);
  g_timeout_add_seconds_full(G_PRIORITY_HIGH, 900, [](gpointer) -> gboolean {
    std::fprintf(stderr, "timed out\n");
    _exit(1);
  }, nullptr, nullptr);
  runtime->run();
}
