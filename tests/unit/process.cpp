/*
 * Tests platform::spawn and the child handle it returns by starting real programs, mostly /bin/sh
 * -c with a script, and judging their output, exit code or what they see under /proc. run_sh is
 * the common path: it pipes standard output and error, reads both to their end, then waits.
 */
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/tool_stand_ins.h"

namespace platform = kelvo_app::platform;
using kelvo_test::TempDir;

namespace {

// Stops once read returns zero or less, so end of stream and a failed read both return the text
// gathered so far.
std::string read_all(platform::ReadStream& stream) {
  std::string text;
  char buffer[1024];
  for (std::ptrdiff_t n; (n = stream.read(buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

struct Output {
  int code;
  std::string out, err;
};

// The script follows -c and "sh" fills $0, so each extra argument becomes one entry of "$@".
// Standard error drains on a second thread while standard output is read here, so neither pipe is
// left unread until the other ends; a failed spawn records a test failure and gives code -1.
Output run_sh(const std::string& script, std::vector<std::string> extra = {},
              std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script, "sh"};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  options.env_set = std::move(env);
  options.out = platform::Stdio::Pipe;
  options.err = platform::Stdio::Pipe;
  std::string error;
  auto child = platform::spawn(options, &error);
  EXPECT_NE(child, nullptr) << error;
  if (!child) return {-1, "", ""};
  auto err_stream = child->take_stderr();
  std::string err;
  std::thread drain([&] { err = read_all(*err_stream); });
  std::string out = read_all(*child->take_stdout());
  drain.join();
  return {child->wait(), out, err};
}

// Lists /proc/$$/fd from inside a fresh shell; the set includes the shell's own descriptors, so
// callers compare two listings taken the same way instead of fixed numbers.
std::set<std::string> open_descriptors_of_child() {
  auto result = run_sh("cd /proc/$$/fd && for f in *; do echo $f; done");
  std::set<std::string> fds;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) fds.insert(line);
  return fds;
}

}  // namespace

TEST(Process, ArgumentsReachTheChildVerbatimWithoutAShell) {
  // Each argument holds something a shell would alter; one bracketed line per argument shows none
  // was split, dropped or expanded.
  std::vector<std::string> args = {"two words", "$(touch /tmp/never)", "quote\"s and 'single'", "", "-x", "ü\\n"};
  auto result = run_sh("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", args);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out, "[two words]\n[$(touch /tmp/never)]\n[quote\"s and 'single']\n[]\n[-x]\n[ü\\n]\n");
}

TEST(Process, EnvironmentChangesApplyOnTopOfTheInheritedOne) {
  ::setenv("KELVO_PROCESS_KEPT", "kept", 1);
  ::setenv("KELVO_PROCESS_REPLACED", "old", 1);
  // The value new=value checks that a value holding = arrives whole, while KEPT comes only from
  // the inherited environment.
  auto result = run_sh("printf '%s|%s|%s' \"$KELVO_PROCESS_KEPT\" \"$KELVO_PROCESS_REPLACED\" \"$KELVO_PROCESS_NEW\"",
                       {}, {{"KELVO_PROCESS_REPLACED", "new=value"}, {"KELVO_PROCESS_NEW", "added"}});
  EXPECT_EQ(result.out, "kept|new=value|added");
  // The parent's own environment is untouched.
  EXPECT_STREQ(::getenv("KELVO_PROCESS_REPLACED"), "old");
}

TEST(Process, StandardStreamsAreSeparatePipesAndInputIsEmpty) {
  // cat reads the child's standard input; its status 0 and the script going on show that input
  // ended at once.
  auto result = run_sh("echo out; echo err >&2; /bin/cat; echo \"cat:$?\"");
  EXPECT_EQ(result.out, "out\ncat:0\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(Process, ExitCodesAndSignals) {
  EXPECT_EQ(run_sh("exit 0").code, 0);
  EXPECT_EQ(run_sh("exit 3").code, 3);
  // A signal death reads as 128 plus the signal number: SIGTERM, 15, gives 143.
  EXPECT_EQ(run_sh("kill -TERM $$").code, 128 + SIGTERM);
}

TEST(Process, AMissingProgramIsAStartFailureWithTheSystemText) {
  TempDir dir;
  platform::SpawnOptions options;
  options.program = dir.path() / "missing";
  std::string error;
  EXPECT_EQ(platform::spawn(options, &error), nullptr);
  // The system message is followed by the errno: ENOENT is 2, and EACCES below is 13.
  EXPECT_EQ(error, "No such file or directory (os error 2)");

  kelvo_test::write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  options.program = dir.path() / "not-executable";
  EXPECT_EQ(platform::spawn(options, &error), nullptr);
  EXPECT_EQ(error, "Permission denied (os error 13)");
}

TEST(Process, TheChildLeadsItsOwnProcessGroup) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  // Field five of /proc/<pid>/stat is the process group; the four placeholders skip pid, command,
  // state and parent.
  options.args = {"-c", "read -r _ _ _ _ group _ < /proc/$$/stat; echo $group"};
  options.out = platform::Stdio::Pipe;
  auto child = platform::spawn(options);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(read_all(*child->take_stdout()), std::to_string(child->pid()) + "\n");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_NE(static_cast<pid_t>(child->pid()), ::getpgrp());
}

TEST(Process, NoDescriptorOfAnotherChildLeaksIntoANewChild) {
  auto before = open_descriptors_of_child();
  // A running child whose pipes the parent holds: none of them may reach the next child.
  platform::SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"1000"};
  options.out = platform::Stdio::Pipe;
  options.err = platform::Stdio::Pipe;
  auto sleeper = platform::spawn(options);
  ASSERT_NE(sleeper, nullptr);
  auto out = sleeper->take_stdout();
  // The sleeper still runs and its stdout pipe is held here, yet the new child sees the same
  // descriptors as before it started.
  EXPECT_EQ(open_descriptors_of_child(), before);
  platform::kill_tree(sleeper->pid());
  EXPECT_EQ(sleeper->wait(), 128 + SIGKILL);
  // The killed child closed its end: the pipe reads to its end.
  EXPECT_EQ(read_all(*out), "");
}

TEST(Process, KillTreeEndsTheChildAndEverythingItStarted) {
  TempDir dir;
  auto pid_file = dir.path() / "grandchild";
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  // The grandchild keeps standard output open: the pipe ends only when it is gone too.
  options.args = {"-c", "/bin/sleep 1000 & echo $! > \"$0\"; echo started; wait", pid_file.string()};
  options.out = platform::Stdio::Pipe;
  auto child = platform::spawn(options);
  ASSERT_NE(child, nullptr);
  auto out = child->take_stdout();
  char buffer[16];
  ASSERT_GT(out->read(buffer, sizeof buffer), 0);
  ASSERT_TRUE(kelvo_test::eventually([&] { return !kelvo_test::read_file(pid_file).empty(); }));
  long grandchild = std::stol(kelvo_test::read_file(pid_file));

  // One call must end both the shell and the sleep it started.
  platform::kill_tree(child->pid());
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  EXPECT_TRUE(kelvo_test::ended_or_killed(grandchild));
  EXPECT_EQ(read_all(*out), "");
  // A second kill of a group that is gone is harmless.
  platform::kill_tree(child->pid());
}

TEST(Process, WaitIsRepeatableAndThreadSafe) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "exit 7"};
  auto child = platform::spawn(options);
  ASSERT_NE(child, nullptr);
  int a = 0, b = 0;
  // Both threads wait at once and must get the same code.
  std::thread other([&] { a = child->wait(); });
  b = child->wait();
  other.join();
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 7);
  // Out kept its default, so there is no stream to take.
  EXPECT_EQ(child->take_stdout(), nullptr);  // not a pipe
}
