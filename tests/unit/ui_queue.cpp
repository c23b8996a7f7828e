// The UI thread's queue: order across kinds of work, joined calls, and bounds on what
// waits for the page while a tool floods it with lines.
#include "shell/gtk/ui_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelvo_app::shell::gtk::Delivered;
using kelvo_app::shell::gtk::forget_target;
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

// Whether a thread of this process sleeps (waits for a lock or a condition), as the
// kernel reports it; a thread that runs or waits for the processor does not.
bool thread_sleeps(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(") ");
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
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

  // Far more than the queue may hold, so that the producer has to wait for the page.
  constexpr int kLines = 300000;
  constexpr long kQueueBound = 8 * 1024 * 1024, kSlack = 100;
  std::atomic<int> posted{0};
  std::atomic<long> posted_bytes{0};
  std::atomic<pid_t> producer_thread{0};
  std::string expected;
  for (int i = 0; i < kLines; ++i) {
    expected += progress_line(i) + "\\n";
    if (i == kLines / 2) expected += "<marker>";
  }
  ASSERT_GT(expected.size(), static_cast<std::size_t>(kQueueBound) * 3 / 2);
  std::thread producer([&] {
    producer_thread = gettid();
    for (int i = 0; i < kLines; ++i) {
      post_text_call(&page, "window.kelvoTask&&window.kelvoTask", progress_line(i) + "\n", deliver);
      // Other work keeps its place between the lines.
      if (i == kLines / 2) post_to_ui([&page] { page.seen += "<marker>"; });
      posted_bytes += static_cast<long>(line_length(i));
      posted = i + 1;
    }
  });

  // The page answers nothing until the producer waits with the queue full, or has handed
  // over the whole flood without ever waiting; then it answers each call after a while,
  // as a busy page does. Both calls with the page stay unanswered meanwhile.
  int last_posted = -1;
  const auto must_wait = [&] {
    const int now = posted;
    const bool still = now == last_posted;
    last_posted = now;
    return now == kLines || (still && thread_sleeps(producer_thread) &&
                             posted_bytes.load() - static_cast<long>(page.seen.size()) >= kQueueBound - kSlack);
  };
  long most_waiting = 0;
  bool holding = true;
  for (;;) {
    most_waiting = std::max(most_waiting, posted_bytes.load() - static_cast<long>(page.seen.size()));
    if (page.seen.size() >= expected.size()) break;
    if (holding) {
      holding = !must_wait();
      g_main_context_iteration(context, FALSE);
      std::this_thread::yield();
      continue;
    }
    g_main_context_iteration(context, FALSE);
    if (!page.pending.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto done = std::move(page.pending.front());
      page.pending.erase(page.pending.begin());
      --page.in_flight;
      done();
    } else if (posted == kLines && page.seen.size() < expected.size()) {
      // Only the queue's own source is left to hand over the rest: sleep until it runs.
      g_main_context_iteration(context, TRUE);
    }
  }
  producer.join();
  g_main_context_release(context);

  EXPECT_EQ(page.seen, expected);
  EXPECT_LE(page.most_in_flight, 2) << "calls with the page at once";
  EXPECT_LE(page.largest_call, 256u * 1024) << "one call's text";
#ifndef __SANITIZE_THREAD__  // its slowdown of every memory access changes how the work interleaves
  EXPECT_LT(page.calls, static_cast<std::size_t>(kLines) / 100) << "lines are joined into few calls";
#endif
  // At most 8 MiB of text waits in the queue; the rest of the flood waits in the
  // producer, as a full pipe holds back the tool.
  EXPECT_LE(most_waiting, kQueueBound + kSlack) << "bytes queued at once";
  EXPECT_GE(most_waiting, kQueueBound - kSlack) << "the page held back the flood until the queue was full";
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

// Two windows' pages: each gets only its own lines, and a page that is gone while its
// calls are unanswered holds up neither the other page nor other work.
TEST(UiQueue, TwoPagesGetTheirOwnCallsAndAForgottenPageHoldsNothingUp) {
  GMainContext* context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));
  // Everything the queue has ready, and nothing more: a stalled queue leaves the loop.
  const auto run_until_idle = [context] {
    while (g_main_context_iteration(context, FALSE)) {
    }
  };
  struct Page {
    std::vector<std::string> calls;
    std::vector<Delivered> unanswered;
    bool answers = true;
  } gone, alive;
  const auto deliver_to = [](Page& page) {
    return [&page](const std::string&, const std::string& escaped, Delivered done) {
      page.calls.push_back(escaped);
      if (page.answers)
        done();
      else
        page.unanswered.push_back(std::move(done));
    };
  };
  gone.answers = false;  // a page that never answers again
  const auto post = [&](Page& page, const char* line) { post_text_call(&page, "f", line, deliver_to(page)); };

  post(gone, "a1\n");
  post(alive, "b1\n");
  post(gone, "a2\n");
  post(gone, "a3\n");
  post(alive, "b2\n");
  run_until_idle();
  EXPECT_EQ(gone.calls, (std::vector<std::string>{"a1\\n", "a2\\na3\\n"})) << "joined only within one page";
  EXPECT_EQ(alive.calls, (std::vector<std::string>{"b1\\n", "b2\\n"}));

  // Both of its calls unanswered: its next one waits, and what was posted after it too.
  post(gone, "a4\n");
  post(alive, "b3\n");
  bool work_ran = false;
  post_to_ui([&work_ran] { work_ran = true; });
  run_until_idle();
  ASSERT_EQ(gone.calls.size(), 2u);
  ASSERT_FALSE(work_ran);

  forget_target(&gone);
  run_until_idle();
  EXPECT_EQ(gone.calls.size(), 3u) << "a forgotten page's slots are free again";
  EXPECT_EQ(alive.calls, (std::vector<std::string>{"b1\\n", "b2\\n", "b3\\n"})) << "the other page goes on";
  EXPECT_TRUE(work_ran);
  forget_target(&gone);
  forget_target(&alive);
  g_main_context_release(context);
}

}  // namespace
