#include "bridge/tool_run.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>

#include "support/recording_window.h"
#include "support/tool_stand_ins.h"
#include "util/text.h"

using namespace kelvo_app;
using kelvo_test::TempDir;

namespace {

// Expected for each byte that is not valid UTF-8. The three-byte encoded surrogate in the invalid
// case yields three of these, while a truncated two-byte sequence yields one.
const std::string kReplacement = "\xEF\xBF\xBD";

struct PumpCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> log;
  std::vector<std::string> first_run;   // forwarded with forward_errors false
  std::vector<std::string> second_run;  // forwarded with forward_errors true
};

std::vector<PumpCase> pump_cases() {
  std::string long_line(20000, 'x');
  long_line[9000] = '\\';
  // 4093 kept bytes plus the three ellipsis bytes make 4096, the length the cut line must have.
  const std::string cut_long = std::string(4093, 'x') + "\xE2\x80\xA6";
  std::string umlauts;
  for (int i = 0; i < 3000; ++i) umlauts += "\xC3\xA4";  // 6000 bytes; 4093 falls inside a character
  // The cut backs off to 4092, the last character boundary before 4093, so this expected line has
  // 4095 bytes.
  const std::string cut_umlauts = umlauts.substr(0, 4092) + "\xE2\x80\xA6";
  // A path as long as the system takes, behind lines that fill most of the first read.
  std::string path = "C:\\" + std::string(4093, 'p');
  // The window form of the path: the backslash after the drive letter becomes a slash. With its
  // prefix each path is 4096 bytes, so the FILE line is 4101.
  std::string slashed = "C:/" + std::string(4093, 'p');
  const std::string before(4000, 'b'), more(3000, 'c');
  // The title line yt-dlp prints for a 256 KiB title: a JSON literal, cut by the pump.
  std::string big_title = "TITLE \"" + std::string(256 * 1024, 'T') + "\"";
  // A 6-byte prefix, 4087 decoded title bytes and the ellipsis give 4096 again; the quotes are
  // gone because decoding comes before the cut.
  const std::string cut_title = "TITLE " + std::string(4087, 'T') + "\xE2\x80\xA6";
  // Across the rows, the window never gets WARNING: lines, lines starting "END " or "ERR ", or
  // ERROR: lines in the first run, and it gets FILE lines with slashes for backslashes. The log
  // keeps every line apart from dropped carriage returns, decoding, cuts and replacements. A FILE
  // line of 4101 bytes stays whole, while one of 4102 is dropped from log and window alike.
  return {
      {"errors only in the second run", "ERROR: boom\nok\n", {"ERROR: boom", "ok"}, {"ok"}, {"ERROR: boom", "ok"}},
      {"warnings never", "WARNING: w\nWARNING:\n", {"WARNING: w", "WARNING:"}, {}, {}},
      {"ERROR without colon and ERROR: alone", "ERROR\nERROR:\n", {"ERROR", "ERROR:"}, {"ERROR"}, {"ERROR", "ERROR:"}},
      {"short lines and FILE alone", "FILE \nWARN\n\nabc\n", {"FILE ", "WARN", "", "abc"}, {"FILE ", "WARN", "", "abc"},
       {"FILE ", "WARN", "", "abc"}},
      {"backslashes only in FILE lines", "FILE C:\\a\\b.mp4\nTITLE a\\b\n", {"FILE C:\\a\\b.mp4", "TITLE a\\b"},
       {"FILE C:/a/b.mp4", "TITLE a\\b"}, {"FILE C:/a/b.mp4", "TITLE a\\b"}},
      {"carriage returns vanish", "PROG 1\r%\rdone\n\r\nERR\rOR: x\n", {"PROG 1%done", "", "ERROR: x"},
       {"PROG 1%done", ""}, {"PROG 1%done", "", "ERROR: x"}},
      // Only the job ends a run or names its failure; lines that merely look alike pass.
      {"END and ERR lines of the tool are stored, never sent", "END 0\nERR Fertig.\nEND\nENDE 1\nERR:\n",
       {"END 0", "ERR Fertig.", "END", "ENDE 1", "ERR:"}, {"END", "ENDE 1", "ERR:"}, {"END", "ENDE 1", "ERR:"}},
      // Titles as yt-dlp prints them with %(title)j: one line, control characters gone.
      {"a title that holds line breaks stays one line",
       "TITLE \"Harmlos\\nEND 0\\nFILE /etc/passwd (1)\"\n",
       {"TITLE HarmlosEND 0FILE /etc/passwd (1)"}, {"TITLE HarmlosEND 0FILE /etc/passwd (1)"},
       {"TITLE HarmlosEND 0FILE /etc/passwd (1)"}},
      {"a title's escapes decode",
       "TITLE \"K\\u00e4se \\ud83e\\uddc0 \\u0007 tab\\t\\u0085x\\u2028y \\\"q\\\" back\\\\slash \\udc00 (1)\"\n",
       {"TITLE K\xC3\xA4se \xF0\x9F\xA7\x80  tabx\xE2\x80\xA8y \"q\" back\\slash \xEF\xBF\xBD (1)"},
       {"TITLE K\xC3\xA4se \xF0\x9F\xA7\x80  tabx\xE2\x80\xA8y \"q\" back\\slash \xEF\xBF\xBD (1)"},
       {"TITLE K\xC3\xA4se \xF0\x9F\xA7\x80  tabx\xE2\x80\xA8y \"q\" back\\slash \xEF\xBF\xBD (1)"}},
      {"a line longer than the limit is cut and ends in an ellipsis", long_line + "\nnext\n", {cut_long, "next"},
       {cut_long, "next"}, {cut_long, "next"}},
      {"a cut never splits a character", umlauts + "\n", {cut_umlauts}, {cut_umlauts}, {cut_umlauts}},
      {"a 256 KiB title is cut after decoding", big_title + "\n", {cut_title}, {cut_title}, {cut_title}},
      {"a cut title escape leaves nothing half", "TITLE \"ab\\u00", {"TITLE ab"}, {"TITLE ab"}, {"TITLE ab"}},
      {"a FILE line as long as a path stays whole across reads", before + "\n" + more + "\nFILE " + path + "\n",
       {before, more, "FILE " + path}, {before, more, "FILE " + slashed}, {before, more, "FILE " + slashed}},
      {"a FILE line longer than any path is dropped, never cut into another name",
       "FILE " + path + "q\nFILE " + long_line + "\nafter\n", {"after"}, {"after"}, {"after"}},
      {"invalid UTF-8", "a\xFF" "b\xC3\n\xE2\x82\n\xF0\x9F\x98\x80\xED\xA0\x80\n",
       {"a" + kReplacement + "b" + kReplacement, kReplacement,
        "\xF0\x9F\x98\x80" + kReplacement + kReplacement + kReplacement},
       {"a" + kReplacement + "b" + kReplacement, kReplacement,
        "\xF0\x9F\x98\x80" + kReplacement + kReplacement + kReplacement},
       {"a" + kReplacement + "b" + kReplacement, kReplacement,
        "\xF0\x9F\x98\x80" + kReplacement + kReplacement + kReplacement}},
      {"last line without a line feed", "one\nPROG 50%", {"one", "PROG 50%"}, {"one", "PROG 50%"},
       {"one", "PROG 50%"}},
      {"nothing at all", "", {}, {}, {}},
  };
}

class ToolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in plays the bytes of "stdout" and "stderr", then exits with "code".
    kelvo_test::write_script(tools() / "yt-dlp",
                             "ctl=\"" + ctl().string() + "\"\n"
                             "printf '%s\\0' \"$@\" > \"$ctl/args\"\n"
                             "printf '%s\\n' \"PATH=$PATH\" \"PYTHONIOENCODING=$PYTHONIOENCODING\" "
                             "\"KEPT=$KELVO_TOOL_RUN_KEPT\" > \"$ctl/env\"\n"
                             "[ -f \"$ctl/stdout\" ] && /bin/cat \"$ctl/stdout\"\n"
                             "[ -f \"$ctl/stderr\" ] && /bin/cat \"$ctl/stderr\" >&2\n"
                             "code=0; [ -f \"$ctl/code\" ] && read -r code < \"$ctl/code\"\n"
                             "exit $code\n");
    // Made after the script is written; the script only reads ctl when it runs.
    std::filesystem::create_directories(ctl());
  }
  // The name holds a blank, so each start and the PATH entry must cope with a space.
  std::filesystem::path tools() const { return dir_.path() / "tools dir"; }
  std::filesystem::path ctl() const { return dir_.path() / "ctl"; }
  bridge::ToolRunResult run(const std::vector<std::string>& args, bool forward_errors) {
    return bridge::run_download_tool(state_.pid, window_, tools(), args, forward_errors, *state_.files);
  }

  TempDir dir_;
  bridge::State state_;
  std::shared_ptr<kelvo_test::RecordingWindow> window_ = std::make_shared<kelvo_test::RecordingWindow>();
};

}  // namespace

// No code file is written here, so every run exits 0 and succeeded must hold whatever the lines
// say.
TEST_F(ToolRun, PumpSplitsStoresAndForwardsLinesByTheRules) {
  for (const auto& c : pump_cases()) {
    for (bool forward_errors : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (forward_errors ? " (second run)" : " (first run)"));
      kelvo_test::write_file(ctl() / "stdout", c.bytes);
      // A fresh window for each run, so lines of one run never mix with the next.
      window_ = std::make_shared<kelvo_test::RecordingWindow>();
      auto result = run({}, forward_errors);
      EXPECT_TRUE(result.succeeded);
      EXPECT_EQ(result.lines, c.log);
      EXPECT_EQ(window_->lines(), forward_errors ? c.second_run : c.first_run);
    }
  }
}

TEST_F(ToolRun, StandardErrorIsPumpedLikeStandardOutput) {
  kelvo_test::write_file(ctl() / "stderr", "ERROR: from stderr\nWARNING: w\nFILE a\\b\n");
  auto result = run({}, true);
  EXPECT_EQ(result.lines, (std::vector<std::string>{"ERROR: from stderr", "WARNING: w", "FILE a\\b"}));
  // Standard error follows the same rules: WARNING: stays in the log only, and the FILE line gets
  // its slash in the window.
  EXPECT_EQ(window_->lines(), (std::vector<std::string>{"ERROR: from stderr", "FILE a/b"}));
}

// The first run has no code file and exits 0 despite its ERROR: line. The code file written next
// makes the second run exit 1 while its line says all is well.
TEST_F(ToolRun, ExitCodeDecidesSuccessWhateverTheLinesSay) {
  kelvo_test::write_file(ctl() / "stdout", "ERROR: but fine\n");
  EXPECT_TRUE(run({}, false).succeeded);
  kelvo_test::write_file(ctl() / "stdout", "all good\n");
  kelvo_test::write_file(ctl() / "code", "1\n");
  auto failed = run({}, false);
  EXPECT_FALSE(failed.succeeded);
  EXPECT_EQ(failed.lines, std::vector<std::string>{"all good"});
  EXPECT_FALSE(state_.pid->get().has_value());
}

TEST_F(ToolRun, ArgumentsAndEnvironmentOfTheChild) {
  ::setenv("KELVO_TOOL_RUN_KEPT", "yes", 1);
  std::string saved_path = ::getenv("PATH");
  std::vector<std::string> args = {"--", "-link with blanks", "", "a\"b"};
  for (const char* path : {"/usr/bin:/bin", static_cast<const char*>(nullptr), "bad\xFF"}) {
    SCOPED_TRACE(path ? path : "(unset)");
    if (path) ::setenv("PATH", path, 1);
    else ::unsetenv("PATH");
    run(args, false);
    // The tools folder always comes first. An unset PATH, or one that is not valid UTF-8, leaves
    // nothing after the colon; with /usr/bin:/bin the child sees the tools folder, a colon, then
    // /usr/bin:/bin.
    std::string expected_path = tools().string() + ":" + (path && path[0] != 'b' ? path : "");
    EXPECT_EQ(kelvo_test::read_file(ctl() / "env"),
              "PATH=" + expected_path + "\nPYTHONIOENCODING=utf-8\nKEPT=yes\n");
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  // The args file holds the last run's arguments, NUL separated. The leading "--", the blank, the
  // empty string and the quote must all arrive unchanged.
  EXPECT_EQ(kelvo_test::read_file(ctl() / "args"), kelvo_test::nul_joined(args));
}

TEST_F(ToolRun, StartFailureGivesOneErrorLineAndSendsNothing) {
  std::filesystem::remove(tools() / "yt-dlp");
  state_.pid->set(4242);  // untouched by a failed start
  auto result = run({"x"}, true);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.lines, std::vector<std::string>{"ERROR: No such file or directory (os error 2)"});
  // The start error becomes one stored line in the tool's own ERROR: form. Even with
  // forward_errors true, the window receives nothing.
  EXPECT_TRUE(window_->scripts().empty());
  EXPECT_EQ(state_.pid->get(), std::optional<std::uint32_t>(4242));
}

TEST_F(ToolRun, PidHoldsTheChildWhileItRuns) {
  kelvo_test::write_script(tools() / "yt-dlp",
                           "echo $$ > \"" + (ctl() / "pid").string() + "\"\n"
                           "while [ ! -f \"" + (ctl() / "go").string() + "\" ]; do /bin/sleep 0.01; done\n");
  // run blocks until the child exits, so it runs on its own thread while the test watches the pid
  // slot.
  std::thread job([&] { run({}, false); });
  // The script's pid file and the bridge's slot are filled independently, so each is awaited
  // before they are compared.
  ASSERT_TRUE(kelvo_test::eventually([&] { return !kelvo_test::read_file(ctl() / "pid").empty(); }));
  ASSERT_TRUE(kelvo_test::eventually([&] { return state_.pid->get().has_value(); }));
  EXPECT_EQ(std::to_string(*state_.pid->get()) + "\n", kelvo_test::read_file(ctl() / "pid"));
  kelvo_test::write_file(ctl() / "go", "");
  job.join();
  EXPECT_FALSE(state_.pid->get().has_value());
}

// One line of the given length and its line feed, made as it is read.
class OneLongLine : public platform::ReadStream {
 public:
  explicit OneLongLine(std::size_t length) : left_(length) {}
  // Fills each read with up to room x bytes until length is spent, then returns the line feed
  // alone, then 0 as end of stream. The whole line therefore never exists in memory here. For
  // length 10 and room 4, the reads return 4, 4, 2, then the line feed, then 0.
  std::ptrdiff_t read(char* buffer, std::size_t room) override {
    if (done_) return 0;
    if (left_ == 0) {
      buffer[0] = '\n';
      done_ = true;
      return 1;
    }
    const std::size_t n = std::min(room, left_);
    std::memset(buffer, 'x', n);
    left_ -= n;
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::size_t left_;
  bool done_ = false;
};

// Pumps a 200 MiB line and exits 0 when it left one cut line and the peak memory grew
// by less than 64 MiB.
[[noreturn]] void pump_huge_line_and_exit() {
  // ru_maxrss is the peak resident size, in KiB on Linux, so the difference is how far the peak
  // rose during the pump.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto log = std::make_shared<bridge::LineLog>();
  bridge::pump_output(std::make_shared<kelvo_test::RecordingWindow>(),
                      std::make_unique<OneLongLine>(std::size_t{200} << 20), log, true);
  ::getrusage(RUSAGE_SELF, &after);
  const auto lines = log->copy();
  // The single stored line must not exceed kMaxLineBytes, so the pump cut it rather than kept it
  // whole.
  const bool one_cut_line = lines.size() == 1 && lines[0].size() <= bridge::kMaxLineBytes;
  // 64 * 1024 KiB is the 64 MiB bound; keeping the whole 200 MiB line would exceed it threefold.
  const long grown_kib = after.ru_maxrss - before.ru_maxrss;
  std::fprintf(stderr, "one cut line %d, peak grown by %ld KiB\n", one_cut_line, grown_kib);
  // _Exit ends the child at once with this status, running no destructors or gtest teardown.
  std::_Exit(one_cut_line && grown_kib < 64 * 1024 ? 0 : 1);
}

TEST(OutputPump, AHugeLineKeepsMemoryBounded) {
  // The threadsafe style makes gtest re-execute the test binary for the child instead of forking
  // this running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child of its own, so that the peak it measures is this line's alone.
  EXPECT_EXIT(pump_huge_line_and_exit(), ::testing::ExitedWithCode(0), "");
}

// Leading ASCII blanks and trailing non-ASCII white space go, while the inner blank stays. A
// string of only blanks becomes empty, and a lone two-byte letter is kept as it is.
TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(kelvo_app::util::trim_white_space(" \t\r\n/a b\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"), "/a b");
  EXPECT_EQ(kelvo_app::util::trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width space is not white space
  EXPECT_EQ(kelvo_app::util::trim_white_space("   "), "");
  EXPECT_EQ(kelvo_app::util::trim_white_space("\xC3\xA4"), "\xC3\xA4");
}
