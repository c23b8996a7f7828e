// Peak memory of extracting one expanding ZIP entry (zeros, a few KB packed per MiB) at
// two sizes. Each extraction runs in a child process that does nothing else, started by
// a small launcher, so the peak resident memory is the child's own.
//   bench_archive
//   bench_archive extract <zip> <folder>      (the child; used by the benchmark itself)
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/extract.h"
#include "child_peak.h"

namespace fs = std::filesystem;

namespace {

// One deflated entry "deno" of size zero bytes, written from a source that yields zeros
// on demand (the archive is made without holding the entry either).
bool make_zip(const fs::path& path, std::uint64_t size) {
  struct Zeros {
    std::uint64_t size, done = 0;
  } zeros{size};
  auto callback = [](void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) -> zip_int64_t {
    auto& z = *static_cast<Zeros*>(user);
    switch (command) {
      case ZIP_SOURCE_OPEN: z.done = 0; return 0;
      case ZIP_SOURCE_READ: {
        const auto n = std::min<std::uint64_t>(length, z.size - z.done);
        std::fill_n(static_cast<char*>(data), n, '\0');
        z.done += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = z.size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return 2 * sizeof(int);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, -1);
      default: return -1;
    }
  };
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  zip_source_t* source = zip_source_function(archive, callback, &zeros);
  if (zip_file_add(archive, "deno", source, 0) < 0) {
    zip_source_free(source);
    zip_discard(archive);
    return false;
  }
  return zip_close(archive) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "extract") {
    // The cap is raised above the largest size measured: the point is the streaming.
    return kelvo_app::bridge::extract_from_zip(argv[2], argv[3], {"deno"}, 2ull << 30) ? 0 : 1;
  }
  kelvo_bench::hold_ballast();
  const fs::path work = fs::temp_directory_path() / ("kelvo-bench-archive-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::printf("%10s %12s %8s %10s %14s %22s\n", "entry MiB", "archive KiB", "result", "seconds", "peak RSS MiB",
              "launcher's floor MiB");
  for (std::uint64_t mib : {16ull, 1024ull}) {
    const fs::path archive = work / "deno.zip";
    if (!make_zip(archive, mib << 20)) {
      std::fprintf(stderr, "could not make the archive\n");
      return 1;
    }
    const auto packed = fs::file_size(archive);
    const auto run = kelvo_bench::run_child({fs::canonical("/proc/self/exe"), "extract", archive, work});
    const bool right = run.ok && fs::file_size(work / "deno") == (mib << 20);
    std::printf("%10llu %12llu %8s %10.2f %14.1f %22.1f\n", static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>(packed / 1024), right ? "ok" : "FAILED", run.seconds, run.peak_mib,
                run.floor_mib);
    fs::remove(work / "deno");
  }
  fs::remove_all(work);
  return 0;
}
