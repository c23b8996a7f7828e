// Frame cost against memory, for ways of setting up glibc's allocator in the UI process.
// Each side is bench_lines (beside this binary) started with its own mmap threshold and
// with the shell's heap trimming on or off; the sides run in turn (A B C … A B C …) so
// drift in the machine's load hits all alike. From every run: the UI thread's CPU time
// and page faults per page frame, the page's frames/s while a line came every 20 ms (the busy bar
// animating), how long after it was printed each line was shown, and the UI process's
// PSS once the window was still after start and after a burst of lines.
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench_frames [rounds=3] [delay-runs=2] [burst-lines=200000]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Side {
  const char* name;
  const char* mmap_threshold;  // bytes; 0: glibc's own, which follows the largest freed mapping
  const char* trim_threshold;  // bytes; 0: glibc's own (a fixed mmap threshold keeps it at 128 KiB)
  bool trim;                   // trim the heap once the window is still
};

const std::vector<Side> kSides = {
    {"threshold 128 KiB", "131072", "0", false},
    {"glibc's own", "0", "0", false},
    {"threshold 32 MiB", "33554432", "0", false},
    {"threshold 32 MiB + trim (the program's)", "33554432", "0", true},
    {"32 MiB, trim at 64 MiB + trim", "33554432", "67108864", true},
    {"glibc's own + trim", "0", "0", true},
};

const std::vector<std::string> kFigures = {"cpu_per_frame", "faults_per_frame", "fps",       "shown_median",
                                           "shown_p99",     "pss_start",        "pss_burst", "anon_start",
                                           "anon_burst"};

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// Runs one side; its FRAMES line as figures, empty if it failed.
std::map<std::string, double> run_side(const std::string& lines, const Side& side, const std::string& delay_runs,
                                       const std::string& burst_lines) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setenv("KELVO_BENCH_MMAP_THRESHOLD", side.mmap_threshold, 1);
    setenv("KELVO_BENCH_TRIM_THRESHOLD", side.trim_threshold, 1);
    setenv("KELVO_BENCH_HEAP_TRIM", side.trim ? "1" : "0", 1);
    execl(lines.c_str(), lines.c_str(), delay_runs.c_str(), "1", burst_lines.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::map<std::string, double> figures;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("FRAMES ", 0) != 0) continue;
    std::istringstream fields(line.substr(7));
    for (std::string field; fields >> field;)
      if (auto eq = field.find('='); eq != std::string::npos)
        figures[field.substr(0, eq)] = std::atof(field.c_str() + eq + 1);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures.size() != kFigures.size()) {
    std::printf("  %s failed (status %d); its output:\n%s\n", side.name, status, text.c_str());
    return {};
  }
  return figures;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string delay_runs = argc > 2 ? argv[2] : "2";
  const std::string burst_lines = argc > 3 ? argv[3] : "200000";
  const std::string lines = (std::filesystem::path(argv[0]).parent_path() / "bench_lines").string();
  if (!getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X server (xvfb-run)\n");
    return 1;
  }
  std::printf("%d rounds; per run %s delay runs of 300 lines every 20 ms and one burst of %s lines\n", rounds,
              delay_runs.c_str(), burst_lines.c_str());
  std::map<std::string, std::map<std::string, std::vector<double>>> results;
  double load_low = 1e9, load_high = 0;
  for (int round = 1; round <= rounds; ++round)
    for (const auto& side : kSides) {
      const double load = load_average();
      load_low = std::min(load_low, load);
      load_high = std::max(load_high, load);
      auto figures = run_side(lines, side, delay_runs, burst_lines);
      std::printf("round %d, %-40s load %4.1f |", round, side.name, load);
      for (const auto& key : kFigures) {
        std::printf(" %s %.1f", key.c_str(), figures[key]);
        if (!figures.empty()) results[side.name][key].push_back(figures[key]);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  std::printf("\nmedians of %d rounds, load average %.1f-%.1f at the runs' starts\n", rounds, load_low, load_high);
  std::printf("| side | UI CPU per frame | UI page faults per frame | frames/s | line shown median / p99 "
              "| UI PSS (anonymous) after start | after burst |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const auto& side : kSides) {
    auto& r = results[side.name];
    std::printf("| %s | %.1f ms | %.0f | %.1f | %.0f / %.0f ms | %.1f (%.1f) MiB | %.1f (%.1f) MiB |\n", side.name,
                median(r["cpu_per_frame"]), median(r["faults_per_frame"]), median(r["fps"]), median(r["shown_median"]),
                median(r["shown_p99"]),
                median(r["pss_start"]), median(r["anon_start"]), median(r["pss_burst"]), median(r["anon_burst"]));
  }
  return 0;
}
