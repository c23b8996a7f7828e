// Start-up benchmark: time from process start to the first page script, and the
// peak memory of the whole process tree (the web and network processes included),
// for the program and for a minimal WebKitGTK program, in one run.
//   bench_startup <program-probe> <minimal-webkit> [runs]
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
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

// Every process below root (root included), by walking /proc's parent links.
std::set<pid_t> tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      pid_t pid = atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(proc);
  }
  std::set<pid_t> members{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (members.count(ppid) && members.insert(pid).second) grew = true;
  }
  return members;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return 0;
}

struct Sample {
  double ready_ms = -1;
  long peak_kib = 0;
};

Sample measure(const std::string& program, const std::string& home) {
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
    setsid();
    execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  Sample sample;
  std::string text;
  Clock::time_point ready{};
  while (Clock::now() - start < std::chrono::seconds(60)) {
    long sum = 0;
    for (pid_t member : tree(pid)) sum += rss_kib(member);
    sample.peak_kib = std::max(sample.peak_kib, sum);
    if (sample.ready_ms >= 0 && Clock::now() - ready > std::chrono::seconds(2)) break;
    pollfd p{out[0], POLLIN, 0};
    if (sample.ready_ms < 0 && poll(&p, 1, 20) > 0) {
      char buffer[256];
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
      if (text.find("READY") != std::string::npos) {
        ready = Clock::now();
        sample.ready_ms = std::chrono::duration<double, std::milli>(ready - start).count();
      }
    } else if (sample.ready_ms >= 0) {
      usleep(20000);
    }
  }
  for (pid_t member : tree(pid)) kill(member, SIGKILL);
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <program-probe> <minimal-webkit> [runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 3 ? atoi(argv[3]) : 5;
  char dir[] = "/tmp/kelvo-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> results;
  const std::vector<std::pair<std::string, std::string>> subjects = {{"program", argv[1]}, {"minimal", argv[2]}};
  for (int i = 0; i < runs; ++i) {
    for (const auto& [name, path] : subjects) {  // interleaved, so drift hits both alike
      Sample s = measure(path, dir);
      if (s.ready_ms < 0) {
        std::fprintf(stderr, "%s: no page script within 60 s\n", name.c_str());
        return 1;
      }
      results[name].first.push_back(s.ready_ms);
      results[name].second.push_back(s.peak_kib / 1024.0);
      std::printf("run %d %-8s first script %7.1f ms  peak tree memory %7.1f MiB\n", i + 1, name.c_str(),
                  s.ready_ms, s.peak_kib / 1024.0);
    }
  }
  double pt = median(results["program"].first), mt = median(results["minimal"].first);
  double pm = median(results["program"].second), mm = median(results["minimal"].second);
  std::printf("\nmedian  program %.1f ms %.1f MiB | minimal %.1f ms %.1f MiB | ratio time %.2f memory %.2f\n",
              pt, pm, mt, mm, pt / mt, pm / mm);
  std::system((std::string("rm -rf '") + dir + "'").c_str());
  return 0;
}
