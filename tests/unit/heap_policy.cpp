// A window-sized buffer freed and taken again does not fault its pages in again; freed
// heap memory stays while the window paints and goes back once it is still.
#include "shell/gtk/heap_policy.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/own_display.h"

namespace {

using kelvo_app::shell::gtk::apply_heap_policy;
using kelvo_app::shell::gtk::trim_heap_when_still;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = false;  // the sanitizer's allocator stands in for glibc's
#else
constexpr bool kGlibcAllocator = true;
#endif

constexpr std::size_t kBlocks = 1024, kBlockSize = 64 * 1024;  // 64 MiB, below the mmap threshold

double rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

// 64 MiB of heap, touched and freed again; the last block stays, so that the freed
// memory does not go back by itself at the heap's end. Returns that block.
void* free_heap_memory_behind_a_block() {
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::malloc(kBlockSize));
    std::memset(blocks.back(), 1, kBlockSize);
  }
  for (std::size_t i = 0; i + 1 < kBlocks; ++i) std::free(blocks[i]);
  return blocks.back();
}

struct Paints {
  int count = 0;
  gint64 last = 0, longest_gap = 0;
};

void on_after_paint(GdkFrameClock*, gpointer data) {
  auto* paints = static_cast<Paints*>(data);
  const gint64 now = g_get_monotonic_time();
  if (paints->count++ > 0) paints->longest_gap = std::max(paints->longest_gap, now - paints->last);
  paints->last = now;
}

gboolean paint_again(GtkWidget* widget, GdkFrameClock*, gpointer) {
  gtk_widget_queue_draw(widget);
  return G_SOURCE_CONTINUE;
}

long page_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Page faults of writing a fresh block of size bytes whole.
long faults_to_fill(std::size_t size, void** block) {
  const long before = page_faults();
  *block = std::malloc(size);
  std::memset(*block, 1, size);
  return page_faults() - before;
}

// Each frame takes its buffer anew while other memory is in use beyond it; its pages
// must still be there.
TEST(HeapPolicy, AWindowSizedBufferTakenAgainIsStillResident) {
  if (!kGlibcAllocator) GTEST_SKIP() << "not glibc's allocator";
  apply_heap_policy();
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<void*> beyond;
  for (auto [width, height] : {std::pair{1440, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}}) {
    const std::size_t size = std::size_t{4} * width * height;
    void* buffer = nullptr;
    faults_to_fill(size, &buffer);
    beyond.push_back(std::malloc(size));  // as large, so that no earlier hole takes it
    std::free(buffer);
    for (int frame = 0; frame < 3; ++frame) {
      const long faults = faults_to_fill(size, &buffer);
      std::free(buffer);
      EXPECT_LT(faults, static_cast<long>(size) / page / 8) << width << "x" << height << ", frame " << frame;
    }
  }
  for (void* block : beyond) std::free(block);
}

template <class Done>
bool iterate_until(Done done, int seconds = 60) {
  const gint64 end = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return done();
}

TEST(HeapPolicy, FreedMemoryStaysWhilePaintingAndGoesBackOnceStill) {
  if (!kGlibcAllocator) GTEST_SKIP() << "not glibc's allocator";
  kelvo_test::OwnDisplay display("640x480x24");
  ASSERT_TRUE(display.ok());
  ASSERT_TRUE(gtk_init_check());
  apply_heap_policy();
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_set_child(GTK_WINDOW(window), gtk_drawing_area_new());
  trim_heap_when_still(GTK_WINDOW(window));
  const guint painting = gtk_widget_add_tick_callback(window, paint_again, nullptr, nullptr);
  gtk_window_present(GTK_WINDOW(window));
  Paints paints;
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_realized(window); }));
  g_signal_connect(gdk_surface_get_frame_clock(gtk_native_get_surface(GTK_NATIVE(window))), "after-paint",
                   G_CALLBACK(on_after_paint), &paints);
  ASSERT_TRUE(iterate_until([&] { return paints.count >= 5; }));

  void* kept = free_heap_memory_behind_a_block();
  const double held = rss_mib();
  paints = {};
  ASSERT_TRUE(iterate_until([&] { return paints.count >= 150; }));
  // Only a stall of a second or more between two frames (a loaded machine) may let it go.
  if (paints.longest_gap < G_USEC_PER_SEC) {
    EXPECT_GT(rss_mib(), held - 32) << "freed memory went back while the window painted";
  }

  gtk_widget_remove_tick_callback(window, painting);
  EXPECT_TRUE(iterate_until([&] { return rss_mib() < held - 32; }))
      << "freed memory stayed resident once the window was still: " << rss_mib() << " MiB, " << held
      << " MiB before";
  std::free(kept);
  gtk_window_destroy(GTK_WINDOW(window));
}

}  // namespace
