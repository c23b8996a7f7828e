// Download benchmark: download_to_file against the curl command line, fetching the same
// generated body over loopback, interleaved. Each download runs in a child process that
// does nothing else, started by a small launcher, so the children's peak resident memory
// is their own and compares like with like; a small download first shows whether the
// peak grows with the body size.
//   bench_download [runs] [size-mib]
//   bench_download fetch <url> <destination>   (the child; used by the benchmark itself)
#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/http_download.h"
#include "child_peak.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The body's byte at offset o is o % kPeriod, so any stretch of it can be checked.
constexpr std::size_t kPeriod = 251;
constexpr std::size_t kBlock = 1 << 20;

const std::string& pattern() {
  static const std::string block = [] {
    std::string b(kBlock + kPeriod, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % kPeriod);
    return b;
  }();
  return block;
}

// Serves GET /bytes/<n>: n bytes of the pattern, made as they are sent.
void serve(httplib::Server& server) {
  server.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t size = std::stoull(req.matches[1]);
    res.set_content_provider(size, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::size_t n = std::min(length, kBlock);
                               return sink.write(pattern().data() + offset % kPeriod, n);
                             });
  });
}

bool body_matches(const fs::path& file, std::size_t size) {
  std::error_code error;
  if (fs::file_size(file, error) != size || error) return false;
  int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = true;
  char bytes[4096];
  for (std::size_t at : {std::size_t{0}, size / 3, size / 2, size - sizeof bytes}) {
    if (pread(fd, bytes, sizeof bytes, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof bytes)) ok = false;
    for (std::size_t i = 0; ok && i < sizeof bytes; ++i)
      if (static_cast<unsigned char>(bytes[i]) != (at + i) % kPeriod) ok = false;
  }
  close(fd);
  return ok;
}

using kelvo_bench::run_child;
using Sample = kelvo_bench::ChildRun;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int fetch_child(const char* url, const char* destination) {
  return kelvo_app::bridge::download_to_file(url, destination) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "fetch") return fetch_child(argv[2], argv[3]);
  int runs = argc > 1 ? atoi(argv[1]) : 3;
  std::size_t size = (argc > 2 ? std::stoull(argv[2]) : 1024) << 20;
  std::string curl = "/usr/bin/curl";
  std::string self = fs::canonical("/proc/self/exe");

  httplib::Server server;
  serve(server);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "no port\n");
    return 1;
  }
  std::thread listener([&] { server.listen_after_bind(); });
  kelvo_bench::hold_ballast();
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  char dir[] = "/tmp/kelvo-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const fs::path destination = fs::path(dir) / "body.bin";
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/bytes/";

  auto one = [&](const std::string& who, std::size_t bytes) {
    const std::string url = base + std::to_string(bytes);
    Sample s = who == "program"
                   ? run_child({self, "fetch", url, destination})
                   : run_child({curl, "-sSf", "--noproxy", "*", "-o", destination, url});
    if (s.ok && !body_matches(destination, bytes)) s.ok = false;
    fs::remove(destination);
    if (!s.ok) std::fprintf(stderr, "%s: download of %zu bytes failed\n", who.c_str(), bytes);
    return s;
  };

  const std::vector<std::string> subjects = {"program", "curl"};
  constexpr std::size_t kSmall = 16 << 20;
  std::printf("body %zu MiB from 127.0.0.1:%d, %d runs each, interleaved\n", size >> 20, port, runs);
  std::vector<double> small_peak;
  for (const auto& who : subjects) {
    Sample s = one(who, kSmall);
    if (!s.ok) return 1;
    small_peak.push_back(s.peak_mib);
    std::printf("warm-up %-8s %4zu MiB  %7.3f s  peak memory %6.1f MiB (launcher's floor %.1f MiB)\n", who.c_str(),
                kSmall >> 20, s.seconds, s.peak_mib, s.floor_mib);
  }

  std::vector<double> rate[2], peak[2], cpu[2];
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < subjects.size(); ++k) {  // interleaved, so drift hits both alike
      Sample s = one(subjects[k], size);
      if (!s.ok) return 1;
      double mib_s = (size >> 20) / s.seconds;
      rate[k].push_back(mib_s);
      peak[k].push_back(s.peak_mib);
      cpu[k].push_back(s.cpu_seconds);
      std::printf("run %d   %-8s %4zu MiB  %7.3f s  %7.1f MiB/s  cpu %6.3f s  peak memory %6.1f MiB\n", i + 1,
                  subjects[k].c_str(), size >> 20, s.seconds, mib_s, s.cpu_seconds, s.peak_mib);
    }
  }
  double program_rate = median(rate[0]), curl_rate = median(rate[1]);
  double program_peak = *std::max_element(peak[0].begin(), peak[0].end());
  double curl_peak = *std::max_element(peak[1].begin(), peak[1].end());
  std::printf("\nmedian throughput  program %.1f MiB/s | curl %.1f MiB/s | ratio %.2f\n", program_rate, curl_rate,
              program_rate / curl_rate);
  std::printf("median cpu time    program %.3f s | curl %.3f s\n", median(cpu[0]), median(cpu[1]));
  std::printf("peak memory        program %.1f MiB at %zu MiB, %.1f MiB at %zu MiB | curl %.1f MiB, %.1f MiB\n",
              small_peak[0], kSmall >> 20, program_peak, size >> 20, small_peak[1], curl_peak);
  server.stop();
  listener.join();
  fs::remove_all(dir);
  return 0;
}
