// Start-up benchmark: time from process start to the first page script, and the
// memory of the whole process tree (the web and network processes included), for the
// program and for a minimal WebKitGTK program, side by side.
//   bench_startup <program-probe> <minimal-webkit> [warm-runs=7] [cold-runs=5]
//
// Cold: every start gets a fresh HOME with empty data, cache and config folders (so
// WebKit's stores and Mesa's shader cache start empty). Warm: one HOME per side, used
// once before measuring. Each batch runs on a private session bus of its own; the bus
// and everything started during the batch are ended afterwards (this process is the
// subreaper of all of it, so nothing escapes to init).
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Fields of /proc/<pid>/stat after the command name: [0] is field 3 (state), [1] the
// parent, [11] and [12] user and system time in clock ticks. Empty once it is gone.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> parent;
  DIR* proc = opendir("/proc");
  if (!proc) return parent;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    auto fields = stat_fields(pid);
    if (fields.size() > 1 && fields[0] != "Z") parent[pid] = atoi(fields[1].c_str());
  }
  closedir(proc);
  return parent;
}

// Every live process below root (root included), by walking /proc's parent links.
std::set<pid_t> tree(pid_t root) {
  auto parent = parents();
  std::set<pid_t> members;
  if (parent.count(root)) members.insert(root);
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (members.count(ppid) && members.insert(pid).second) grew = true;
  }
  return members;
}

std::string comm(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
  long uss_kib = 0;
  void add(const Memory& m) {
    rss_kib += m.rss_kib;
    pss_kib += m.pss_kib;
    uss_kib += m.uss_kib;
  }
};

// From smaps_rollup: Rss counts every page, Pss shares each page among the processes
// that map it (also processes outside the tree), Uss only the pages no one else maps.
Memory memory_of(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Rss:", 0) == 0) m.rss_kib = atol(line.c_str() + 4);
    else if (line.rfind("Pss:", 0) == 0) m.pss_kib = atol(line.c_str() + 4);
    else if (line.rfind("Private_", 0) == 0) m.uss_kib += atol(line.c_str() + line.find(':') + 1);
  }
  return m;
}

// User plus system time of the processes, in ms: what the start cost, whatever the load.
double cpu_ms(const std::set<pid_t>& pids) {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double sum = 0;
  for (pid_t pid : pids) {
    auto fields = stat_fields(pid);
    if (fields.size() > 12) sum += (atof(fields[11].c_str()) + atof(fields[12].c_str())) * 1000.0 / tick;
  }
  return sum;
}

struct Sample {
  double ready_ms = -1;
  double cpu_ms = 0;  // of the tree, at the first page script
  Memory tree;                          // largest sums seen while the page settles
  std::map<std::string, Memory> parts;  // by process name, at the largest Pss sum
};

constexpr int kSettleMs = 2000;

// Kills every process below this one except `keep` and its own, and reaps them.
void end_descendants(pid_t keep) {
  for (int round = 0; round < 50; ++round) {
    auto members = tree(getpid());
    members.erase(getpid());
    for (pid_t kept : tree(keep)) members.erase(kept);
    if (members.empty()) break;
    for (pid_t pid : members) kill(pid, SIGKILL);
    usleep(20000);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {}
}

Sample measure(const std::string& program, const std::string& home, const std::string& bus, pid_t bus_pid) {
  int out[2];
  if (pipe(out) != 0) return {};
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    unsetenv("MESA_SHADER_CACHE_DIR");  // so Mesa's cache lies in this HOME's cache folder
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setsid();
    execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  Sample sample;
  std::string text;
  while (sample.ready_ms < 0 && Clock::now() - start < std::chrono::seconds(60)) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.find("READY") != std::string::npos) {
      sample.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      sample.cpu_ms = cpu_ms(tree(pid));
    }
  }
  // Memory only once the page runs, so sampling does not slow the start it times.
  for (auto settle = Clock::now(); sample.ready_ms >= 0 && Clock::now() - settle < std::chrono::milliseconds(kSettleMs);
       usleep(100000)) {
    Memory sum;
    std::map<std::string, Memory> parts;
    for (pid_t member : tree(pid)) {
      Memory m = memory_of(member);
      sum.add(m);
      parts[comm(member)].add(m);
    }
    sample.tree.rss_kib = std::max(sample.tree.rss_kib, sum.rss_kib);
    sample.tree.uss_kib = std::max(sample.tree.uss_kib, sum.uss_kib);
    if (sum.pss_kib > sample.tree.pss_kib) {
      sample.tree.pss_kib = sum.pss_kib;
      sample.parts = std::move(parts);
    }
  }
  close(out[0]);
  end_descendants(bus_pid);
  return sample;
}

// A private session bus (dbus-daemon in the foreground, so it stays our child).
struct Bus {
  pid_t pid = -1;
  std::string address;
};

Bus start_bus() {
  int out[2];
  Bus bus;
  if (pipe(out) != 0) return bus;
  bus.pid = fork();
  if (bus.pid == 0) {
    close(out[0]);
    std::string print = "--print-address=" + std::to_string(out[1]);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", print.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  char buffer[512];
  ssize_t n = read(out[0], buffer, sizeof buffer - 1);
  close(out[0]);
  if (n > 0) {
    bus.address.assign(buffer, static_cast<size_t>(n));
    while (!bus.address.empty() && bus.address.back() == '\n') bus.address.pop_back();
  }
  return bus;
}

std::string fresh_dir(const std::string& parent, const std::string& name) {
  std::string path = parent + "/" + name + "-XXXXXX";
  return mkdtemp(path.data()) ? path : std::string();
}

struct Side {
  std::string name, path;
  std::vector<Sample> cold, warm;
};

using Pick = double (*)(const Sample&);
double pick_ms(const Sample& s) { return s.ready_ms; }
double pick_pss(const Sample& s) { return s.tree.pss_kib / 1024.0; }
double pick_rss(const Sample& s) { return s.tree.rss_kib / 1024.0; }
double pick_uss(const Sample& s) { return s.tree.uss_kib / 1024.0; }
double pick_cpu(const Sample& s) { return s.cpu_ms; }

struct Stats {
  double min = 0, median = 0, max = 0;
};

Stats stats(const std::vector<Sample>& samples, Pick pick) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(pick(s));
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  double mid = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return {v.front(), mid, v.back()};
}

void print_sample(int run, const char* batch, const Side& side, const Sample& s) {
  std::printf("%-4s %2d %-8s first script %6.0f ms cpu %5.0f ms | PSS %4.0f USS %4.0f RSS %4.0f MiB | PSS", batch,
              run, side.name.c_str(), s.ready_ms, s.cpu_ms, s.tree.pss_kib / 1024.0, s.tree.uss_kib / 1024.0,
              s.tree.rss_kib / 1024.0);
  for (const auto& [name, m] : s.parts)
    if (m.pss_kib >= 1024) std::printf(" %s %.0f", name.c_str(), m.pss_kib / 1024.0);
  std::printf("\n");
  std::fflush(stdout);
}

// One batch: A B A B … on a bus of its own, ended with everything it started.
bool batch(const char* name, std::vector<Side>& sides, int runs, bool cold, const std::string& root) {
  Bus bus = start_bus();
  if (bus.pid <= 0 || bus.address.empty()) {
    std::fprintf(stderr, "no session bus: is dbus-daemon installed?\n");
    return false;
  }
  std::vector<std::string> homes;
  if (!cold) {
    for (auto& side : sides) {
      homes.push_back(fresh_dir(root, side.name + "-warm"));
      if (measure(side.path, homes.back(), bus.address, bus.pid).ready_ms < 0) {  // warms the caches
        std::fprintf(stderr, "%s: no page script within 60 s\n", side.name.c_str());
        return false;
      }
    }
  }
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < sides.size(); ++k) {
      std::string home = cold ? fresh_dir(root, sides[k].name + "-cold") : homes[k];
      Sample s = measure(sides[k].path, home, bus.address, bus.pid);
      if (s.ready_ms < 0) {
        std::fprintf(stderr, "%s: no page script within 60 s\n", sides[k].name.c_str());
        return false;
      }
      (cold ? sides[k].cold : sides[k].warm).push_back(s);
      print_sample(i + 1, name, sides[k], s);
    }
  }
  end_descendants(-1);  // the bus and whatever it activated
  std::size_t left = tree(getpid()).size() - 1;
  std::printf("%s batch ended: %zu processes left below the benchmark\n\n", name, left);
  return left == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <program-probe> <minimal-webkit> [warm-runs=7] [cold-runs=5]\n", argv[0]);
    return 2;
  }
  int warm_runs = argc > 3 ? atoi(argv[3]) : 7;
  int cold_runs = argc > 4 ? atoi(argv[4]) : 5;
  // Orphans of the programs (a daemonising helper) come back to us, not to init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // As the window tests run: X11 under Xvfb, no accessibility bus.
  setenv("GDK_BACKEND", "x11", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("NO_AT_BRIDGE", "1", 1);

  char dir[] = "/tmp/kelvo-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::vector<Side> sides = {{"program", argv[1], {}, {}}, {"minimal", argv[2], {}, {}}};
  bool ok = batch("cold", sides, cold_runs, true, dir) && batch("warm", sides, warm_runs, false, dir);
  std::system((std::string("rm -rf '") + dir + "'").c_str());
  if (!ok) return 1;

  const struct {
    const char* label;
    bool cold;
    Pick pick;
    const char* unit;
  } rows[] = {{"cold start", true, pick_ms, "ms"},       {"warm start", false, pick_ms, "ms"},
              {"cold CPU time", true, pick_cpu, "ms"},     {"warm CPU time", false, pick_cpu, "ms"},
              {"tree PSS (warm)", false, pick_pss, "MiB"}, {"tree USS (warm)", false, pick_uss, "MiB"},
              {"tree RSS (warm)", false, pick_rss, "MiB"}, {"tree PSS (cold)", true, pick_pss, "MiB"},
              {"tree USS (cold)", true, pick_uss, "MiB"},  {"tree RSS (cold)", true, pick_rss, "MiB"}};
  std::printf("%-16s %-28s %-28s %s\n", "", "program min/median/max", "minimal min/median/max",
              "ratio of medians");
  for (const auto& row : rows) {
    Stats p = stats(row.cold ? sides[0].cold : sides[0].warm, row.pick);
    Stats m = stats(row.cold ? sides[1].cold : sides[1].warm, row.pick);
    char a[64], b[64];
    std::snprintf(a, sizeof a, "%.0f/%.0f/%.0f %s", p.min, p.median, p.max, row.unit);
    std::snprintf(b, sizeof b, "%.0f/%.0f/%.0f %s", m.min, m.median, m.max, row.unit);
    std::printf("%-16s %-28s %-28s %.3f\n", row.label, a, b, m.median > 0 ? p.median / m.median : 0);
  }
  return 0;
}
