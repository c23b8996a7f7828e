/*
 * Checks how the bridge turns text into guarded JavaScript calls on the page's window: json_string
 * escapes a string into a JSON literal, report_line sends a line plus a line feed to kelvoTask,
 * and report_saved sends an ok flag and a path to kelvoSaved. RecordingWindow only captures each
 * script; the last two tests hand the captured scripts to a node process through a temporary file.
 * They then compare what the callback received, checking per-thread order and that a missing
 * callback raises nothing.
 */
#include "bridge/report.h"

#include <gtest/gtest.h>

#include "util/text.h"
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/recording_window.h"

namespace {

namespace fs = std::filesystem;
using kelvo_app::util::json_string;
using kelvo_app::bridge::report_line;
using kelvo_app::bridge::report_saved;
using kelvo_test::RecordingWindow;

TEST(JsonString, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string literal;
  };
  // The NUL case gives its length of 4 explicitly, since a plain literal would end at the first
  // zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Users\\x", R"("C:\\Users\\x")"},
      {"a\tb", R"("a\tb")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/Videos/Kelvo Downloader/clip.mp4", R"("/Videos/Kelvo Downloader/clip.mp4")"},
      {"Größe übernommen …", "\"Größe übernommen …\""},
      {"line\u2028separator\u2029", "\"line\u2028separator\u2029\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(json_string(c.text), c.literal);
  }
}

// One script per call, in call order; even the empty line yields a call carrying just "\n",
// because the line feed is added before escaping.
TEST(ReportLine, SendsOneScriptPerLineWithItsLineFeed) {
  auto window = std::make_shared<RecordingWindow>();
  report_line(window, "");
  report_line(window, "STAT Link wird gelesen …");
  report_line(window, "FILE /home/u/Videos/a\"b\\c\td.mp4");
  EXPECT_EQ(window->scripts(), (std::vector<std::string>{
                                   R"(window.kelvoTask&&window.kelvoTask("\n"))",
                                   "window.kelvoTask&&window.kelvoTask(\"STAT Link wird gelesen …\\n\")",
                                   R"(window.kelvoTask&&window.kelvoTask("FILE /home/u/Videos/a\"b\\c\td.mp4\n"))",
                               }));
}

// The object is compact, with ok before path, and the path is escaped like json_string, so each
// Windows backslash is doubled.
TEST(ReportSaved, WritesTheCompactObject) {
  auto window = std::make_shared<RecordingWindow>();
  report_saved(window, true, "C:\\Users\\a b\\clip.mp4");
  report_saved(window, false, "/tmp/\"x\".bin");
  EXPECT_EQ(window->scripts(), (std::vector<std::string>{
                                   R"(window.kelvoSaved&&window.kelvoSaved({"ok":true,"path":"C:\\Users\\a b\\clip.mp4"}))",
                                   R"(window.kelvoSaved&&window.kelvoSaved({"ok":false,"path":"/tmp/\"x\".bin"}))",
                               }));
}

// A null window must make all three entry points return without crashing; there is nothing else to
// assert.
TEST(ReportLine, WithoutAWindowNothingHappens) {
  report_line(nullptr, "END 0");
  report_saved(nullptr, true, "x");
  kelvo_app::bridge::eval_in_page(nullptr, "1");
}

// Runs the scripts one by one in a JavaScript engine whose window defines only
// kelvoTask (until told to drop it); returns what kelvoTask received, as JSON.
nlohmann::json evaluate(const std::vector<std::string>& scripts, std::size_t drop_callback_after) {
  const fs::path file = fs::temp_directory_path() / ("kelvo-report-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file, std::ios::binary) << nlohmann::json(scripts).dump();
  // Indirect eval runs each script in global scope, where window is globalThis.window. At index
  // drop, kelvoTask is deleted first, so that script and all later ones meet the guard; a drop
  // equal to the script count never matches.
  const char* program = R"(
    const scripts = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const drop = Number(process.argv[2]);
    const received = [];
    globalThis.window = { kelvoTask: (text) => received.push(text) };
    scripts.forEach((script, i) => {
      if (i === drop) delete window.kelvoTask;
      (0, eval)(script);
    });
    process.stdout.write(JSON.stringify(received));
  )";
  kelvo_app::platform::SpawnOptions options;
  options.program = "/usr/bin/node";
  options.args = {"-e", program, file.string(), std::to_string(drop_callback_after)};
  options.out = kelvo_app::platform::Stdio::Pipe;
  auto child = kelvo_app::platform::spawn(options);
  if (!child) return nullptr;
  auto out = child->take_stdout();
  std::string text;
  char buffer[4096];
  // Stdout is drained until read returns zero or less, before wait, so the child cannot stall on a
  // full pipe.
  for (std::ptrdiff_t n; (n = out->read(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  const int code = child->wait();
  fs::remove(file);
  if (code != 0) return nullptr;
  return nlohmann::json::parse(text);
}

// Two threads send 200 lines each (50 rounds of the 4 odd strings), tagged A or B; lines from the
// two threads may interleave, but each thread's lines must arrive unchanged and in order.
TEST(ReportLine, PageReceivesEachThreadsLinesInOrderAndUnchanged) {
  auto window = std::make_shared<RecordingWindow>();
  const std::vector<std::string> odd = {"", "a\"b\\c\td", std::string("esc\x1b[0m", 7), "Ä…\u2028/x"};
  auto send = [&](char tag) {
    for (int round = 0; round < 50; ++round)
      for (const auto& line : odd) report_line(window, std::string(1, tag) + std::to_string(round) + line);
  };
  std::thread first(send, 'A'), second(send, 'B');
  first.join();
  second.join();

  const auto scripts = window->scripts();
  auto received = evaluate(scripts, scripts.size());
  ASSERT_TRUE(received.is_array());
  ASSERT_EQ(received.size(), scripts.size());
  std::vector<std::string> a, b;
  for (const auto& value : received) {
    auto text = value.get<std::string>();
    // Every received text ends in the appended line feed; after it is stripped, the tag routes the
    // rest, so round 3 of the empty string becomes "3".
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();
    (text[0] == 'A' ? a : b).push_back(text.substr(1));
  }
  std::vector<std::string> expected;
  for (int round = 0; round < 50; ++round)
    for (const auto& line : odd) expected.push_back(std::to_string(round) + line);
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
}

// With kelvoTask removed from the second script on, only the first line arrives, and the
// kelvoSaved call is skipped by its guard.
TEST(ReportLine, LineForAPageWithoutCallbackRaisesNothing) {
  auto window = std::make_shared<RecordingWindow>();
  report_line(window, "STAT before");
  report_line(window, "STAT lost");
  report_saved(window, true, "/tmp/x");  // no page of the program defines kelvoSaved
  auto received = evaluate(window->scripts(), 1);
  ASSERT_TRUE(received.is_array());  // the engine ran every script without an exception
  EXPECT_EQ(received, nlohmann::json::array({"STAT before\n"}));
}

}  // namespace
