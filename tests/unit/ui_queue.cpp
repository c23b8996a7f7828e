// The UI thread's queue: order across kinds of work, joined calls, and bounds on what
// waits for the page while a tool floods it with lines.
#include "shell/gtk/ui_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelvo_app::shell::gtk::Delivered;
using kelvo_app::shell::gtk::post_text_call;
using kelvo_app::shell::gtk::post_to_ui;

// A page that answers each call a few main-loop turns later, as a web process would.
struct SlowPage {
  std::string seen;              // everything the page received, in order
  std::size_t calls = 0, largest_call = 0;
  int in_flight = 0, most_in_flight = 0;
  std::vector<Delivered> pending;
};

std::string progress_line(int i) {
  return "[download]  " + std::to_string(i % 100) + ".0% of ~ 12.34MiB at 1.23MiB/s ETA 00:0" + std::to_string(i % 10);
}

// Escaped as the page gets it: the line feed becomes two characters.
std::size_t line_length(int i) { return progress_line(i).size() + 2; }

TEST(UiQueue, FloodKeepsOrderJoinsCallsAndStaysBounded) {
  GMainContext* context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));  // this thread is the UI thread
  SlowPage page;
  auto deliver = [&page](const std::string& function, const std::string& escaped, Delivered done) {
    EXPECT_EQ(function, "window.kelvoTask&&window.kelvoTask");
    page.seen += escaped;
    ++page.calls;
    page.largest_call = std::max(page.largest_call, escaped.size());
    page.most_in_flight = std::max(page.most_in_flight, ++page.in_flight);
    page.pending.push_back(std::move(done));
  };

  constexpr int kLines = 200000;
  std::atomic<int> posted{0};
  std::atomic<long> posted_bytes{0};
  std::string expected;
  for (int i = 0; i < kLines; ++i) {
    expected += progress_line(i) + "\\n";
    if (i == kLines / 2) expected += "<marker>";
  }
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) {
      post_text_call(&page, "window.kelvoTask&&window.kelvoTask", progress_line(i) + "\n", deliver);
      // Other work keeps its place between the lines.
      if (i == kLines / 2) post_to_ui([&page] { page.seen += "<marker>"; });
      posted_bytes += static_cast<long>(line_length(i));
      posted = i + 1;
    }
  });

  long most_waiting = 0;
  while (page.seen.size() < expected.size()) {
    // The page takes a while for each call; the producer is far faster.
    g_main_context_iteration(context, FALSE);
    if (!page.pending.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto done = std::move(page.pending.front());
      page.pending.erase(page.pending.begin());
      --page.in_flight;
      done();
    }
    most_waiting = std::max(most_waiting, posted_bytes.load() - static_cast<long>(page.seen.size()));
    if (page.pending.empty() && posted == kLines) g_main_context_iteration(context, TRUE);
  }
  producer.join();
  g_main_context_release(context);

  EXPECT_EQ(page.seen, expected);
  EXPECT_LE(page.most_in_flight, 2) << "calls with the page at once";
  EXPECT_LE(page.largest_call, 256u * 1024) << "one call's text";
  EXPECT_LT(page.calls, static_cast<std::size_t>(kLines) / 100) << "lines are joined into few calls";
  // At most 8 MiB of text waits in the queue; the rest of the flood waits in the
  // producer, as a full pipe holds back the tool.
  EXPECT_LE(most_waiting, 8 * 1024 * 1024 + 100) << "bytes queued at once";
}

// An animating page keeps redraw work ready at every turn (GDK paints at
// G_PRIORITY_HIGH_IDLE + 20); lines must reach the page all the same.
TEST(UiQueue, LinesArriveWhileRedrawWorkIsAlwaysReady) {
  GMainContext* context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));
  guint redraw = g_idle_add_full(G_PRIORITY_HIGH_IDLE + 20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  std::string seen;
  int work_runs = 0;
  std::thread tool([&] {
    post_text_call(&seen, "f", "PROG 42.3%|1.5MiB/s|00:04\n",
                   [&seen](const std::string&, const std::string& escaped, Delivered done) {
                     seen += escaped;
                     done();
                   });
    post_to_ui([&work_runs] { ++work_runs; });
  });
  tool.join();
  for (int turn = 0; turn < 1000 && work_runs == 0; ++turn) g_main_context_iteration(context, FALSE);
  g_source_remove(redraw);
  g_main_context_release(context);
  EXPECT_EQ(seen, "PROG 42.3%|1.5MiB/s|00:04\\n");
  EXPECT_EQ(work_runs, 1);
}

}  // namespace
