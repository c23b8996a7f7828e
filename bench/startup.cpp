// Start-up benchmark: time from process start to the painted page (`load` plus two
// animation frames), the CPU time and the memory of the whole process tree (the web and
// network processes included), for several programs side by side:
//   bench_startup [name=]program ... [warm=7] [cold=5] [max-load=2]
// Unnamed sides are called program, same-page and minimal in that order: the program's
// probe, the bare WebKitGTK program showing our page, the bare one showing a tiny page.
//
// Cold: every start gets a fresh HOME with empty data, cache and config folders (so
// WebKit's stores and Mesa's shader cache start empty). Warm: one HOME per side, used
// once before measuring. Each batch runs on a private session bus of its own; the bus
// and everything started during the batch are ended afterwards (this process is the
// subreaper of all of it, so nothing escapes to init). A start counts only when the
// load average was at most max-load as it began; over it, the start waits a while for
// the machine to calm down.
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
#include <optional>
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

// The one-minute load average.
double load_average() {
  std::ifstream file("/proc/loadavg");
  double load = -1;
  file >> load;
  return load;
}

// Busy time of all CPUs so far, in ms (from /proc/stat's first line).
double busy_ms() {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user, nice, system, idle, iowait, irq, softirq, steal;
  if (!(stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal)) return 0;
  return (user + nice + system + irq + softirq + steal) * 1000.0 / tick;
}

struct Sample {
  double ready_ms = -1;
  double cpu_ms = 0;    // of the tree, at the painted page
  double load = 0;      // load average as the start began
  double others = 0;    // CPUs kept busy by other processes during the start
  bool counted = true;  // started at low load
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
  double busy_before = busy_ms();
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
      sample.others = std::max(0.0, busy_ms() - busy_before - sample.cpu_ms) / sample.ready_ms;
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

struct Settings {
  int warm_runs = 7, cold_runs = 5;
  double max_load = 2.0;
  int max_wait_s = 60;  // per start, for the load to fall
};

using Pick = double (*)(const Sample&);
double pick_ms(const Sample& s) { return s.ready_ms; }
double pick_pss(const Sample& s) { return s.tree.pss_kib / 1024.0; }
double pick_rss(const Sample& s) { return s.tree.rss_kib / 1024.0; }
double pick_uss(const Sample& s) { return s.tree.uss_kib / 1024.0; }
double pick_cpu(const Sample& s) { return s.cpu_ms; }
double pick_load(const Sample& s) { return s.load; }
double pick_others(const Sample& s) { return s.others; }

struct Stats {
  double min = 0, median = 0, max = 0;
  std::size_t count = 0;
};

// Over the counted starts (over all when none counted, or when all are asked for).
Stats stats(const std::vector<Sample>& samples, Pick pick, bool all = false) {
  std::vector<double> v;
  for (const auto& s : samples)
    if (s.counted || all) v.push_back(pick(s));
  if (v.empty())
    for (const auto& s : samples) v.push_back(pick(s));
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  double mid = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return {v.front(), mid, v.back(), v.size()};
}

void print_sample(int run, const char* batch, const Side& side, const Sample& s) {
  std::printf("%-4s %2d %-9s painted %6.0f ms cpu %5.0f ms | PSS %4.0f USS %4.0f RSS %4.0f MiB | load %4.1f others %3.1f%s"
              " | PSS",
              batch, run, side.name.c_str(), s.ready_ms, s.cpu_ms, s.tree.pss_kib / 1024.0, s.tree.uss_kib / 1024.0,
              s.tree.rss_kib / 1024.0, s.load, s.others, s.counted ? "" : " (loaded, not counted)");
  for (const auto& [name, m] : s.parts)
    if (m.pss_kib >= 1024) std::printf(" %s %.0f", name.c_str(), m.pss_kib / 1024.0);
  std::printf("\n");
  std::fflush(stdout);
}

// Waits (up to the limit) until the load average is at most the maximum; the load then.
double wait_for_quiet(const Settings& settings) {
  double load = load_average();
  for (int waited = 0; load > settings.max_load && waited < settings.max_wait_s; waited += 2) {
    sleep(2);
    load = load_average();
  }
  return load;
}

// One batch: A B C A B C … on a bus of its own, ended with everything it started.
bool batch(const char* name, std::vector<Side>& sides, bool cold, const Settings& settings, const std::string& root) {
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
        std::fprintf(stderr, "%s: no painted page within 60 s\n", side.name.c_str());
        return false;
      }
    }
  }
  int runs = cold ? settings.cold_runs : settings.warm_runs;
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < sides.size(); ++k) {
      std::string home = cold ? fresh_dir(root, sides[k].name + "-cold") : homes[k];
      double load = wait_for_quiet(settings);
      Sample s = measure(sides[k].path, home, bus.address, bus.pid);
      if (s.ready_ms < 0) {
        std::fprintf(stderr, "%s: no painted page within 60 s\n", sides[k].name.c_str());
        return false;
      }
      s.load = load;
      s.counted = load <= settings.max_load;
      (cold ? sides[k].cold : sides[k].warm).push_back(s);
      print_sample(i + 1, name, sides[k], s);
    }
  }
  end_descendants(-1);  // the bus and whatever it activated
  std::size_t left = tree(getpid()).size() - 1;
  std::printf("%s batch ended: %zu processes left below the benchmark\n", name, left);
  for (const auto& side : sides) {
    const auto& samples = cold ? side.cold : side.warm;
    Stats load = stats(samples, pick_load, true), others = stats(samples, pick_others, true);
    std::printf("  %-9s %zu of %zu starts counted; load average %.1f/%.1f/%.1f, other processes' CPUs %.1f/%.1f/%.1f"
                " (min/median/max)\n",
                side.name.c_str(), std::count_if(samples.begin(), samples.end(), [](auto& s) { return s.counted; }),
                samples.size(), load.min, load.median, load.max, others.min, others.median, others.max);
  }
  std::printf("\n");
  return left == 0;
}

// The painting mode every side gets: the program's own choice (Skia's CPU painting when
// there is no GPU render node), made for all sides alike; a value set by the user wins.
std::string same_paint_mode() {
  if (const char* set = getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return std::string("as set: ") + set;
  bool gpu = false;
  if (!getenv("LIBGL_ALWAYS_SOFTWARE"))
    if (DIR* dri = opendir("/dev/dri")) {
      while (dirent* entry = readdir(dri))
        if (std::string_view(entry->d_name).starts_with("renderD")) gpu = true;
      closedir(dri);
    }
  if (gpu) return "as the machine gives (a GPU render node is present)";
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
  return "Skia CPU painting (no GPU render node)";
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::vector<Side> sides;
  const char* default_names[] = {"program", "same-page", "minimal"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    std::string key = eq == std::string::npos ? "" : arg.substr(0, eq), value = arg.substr(eq + 1);
    if (key == "warm") settings.warm_runs = atoi(value.c_str());
    else if (key == "cold") settings.cold_runs = atoi(value.c_str());
    else if (key == "max-load") settings.max_load = atof(value.c_str());
    else if (key == "max-wait") settings.max_wait_s = atoi(value.c_str());
    else if (!key.empty() && key.find('/') == std::string::npos) sides.push_back({key, value, {}, {}});
    else if (sides.size() < 3) sides.push_back({default_names[sides.size()], arg, {}, {}});
    else sides.push_back({"side" + std::to_string(sides.size() + 1), arg, {}, {}});
  }
  if (sides.size() < 2) {
    std::fprintf(stderr,
                 "usage: %s <program-probe> <same-page> <minimal> [name=path ...] [warm=7] [cold=5] [max-load=2]"
                 " [max-wait=60]\n",
                 argv[0]);
    return 2;
  }
  // Orphans of the programs (a daemonising helper) come back to us, not to init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // As the window tests run: X11 under Xvfb, no accessibility bus.
  setenv("GDK_BACKEND", "x11", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  std::printf("painting: %s; starts count at load average <= %.1f\n\n", same_paint_mode().c_str(),
              settings.max_load);

  char dir[] = "/tmp/kelvo-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  bool ok = batch("cold", sides, true, settings, dir) && batch("warm", sides, false, settings, dir);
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
  // Ratios of medians: each side against the second (the bare program with our page),
  // and the second against the third.
  std::printf("%-16s", "min/median/max");
  for (const auto& side : sides) std::printf(" %-22s", side.name.c_str());
  std::printf(" ratios of medians\n");
  for (const auto& row : rows) {
    std::printf("%-16s", row.label);
    std::vector<Stats> per_side;
    for (const auto& side : sides) {
      per_side.push_back(stats(row.cold ? side.cold : side.warm, row.pick));
      char cell[64];
      std::snprintf(cell, sizeof cell, "%.0f/%.0f/%.0f %s", per_side.back().min, per_side.back().median,
                    per_side.back().max, row.unit);
      std::printf(" %-22s", cell);
    }
    auto ratio = [&](std::size_t a, std::size_t b) {
      return per_side[b].median > 0 ? per_side[a].median / per_side[b].median : 0;
    };
    std::vector<std::pair<std::size_t, std::size_t>> pairs = {{0, 1}};
    if (sides.size() > 2) pairs.push_back({1, 2});
    for (std::size_t k = 3; k < sides.size(); ++k) pairs.push_back({k, 1});
    for (auto [a, b] : pairs) std::printf(" %s/%s %.3f", sides[a].name.c_str(), sides[b].name.c_str(), ratio(a, b));
    std::printf("\n");
  }
  return 0;
}
