/*
 * Exercises the kelvo_bridge command handler from outside. Each test builds an Invocation from a
 * JSON argument, a window and a set of long actions, calls the handler directly and inspects the
 * Outcome its Responder recorded. BridgeTest shares one State object with the App it creates, so
 * tests can set and read the running mark, the cancel flag and the recorded process id around each
 * call. Most tests pass recording long actions that only append text to effects_. The save and
 * set-up tests pass detached_long_actions and watch what reaches a RecordingWindow.
 */
#include "bridge/kelvo_bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bridge/job_page.h"
#include "bridge/report.h"
#include "bridge/state.h"
#include "bridge/tools.h"
#include "main/invoke_handler.h"
#include "platform/process.h"
#include "support/recording_window.h"
#include "support/tool_stand_ins.h"

namespace {

namespace fs = std::filesystem;
using kelvo_app::bridge::LongActions;
using kelvo_app::bridge::State;
using kelvo_app::shell::App;
using kelvo_app::shell::Invocation;
using kelvo_app::shell::Responder;
using kelvo_app::shell::WindowPtr;
using nlohmann::json;
using kelvo_test::RecordingWindow;

// Every folder the bridge may reach lives below one temporary home for this program.
class TemporaryHome : public ::testing::Environment {
 public:
  // Runs once before any test. The pid in the folder name keeps test processes that run at the
  // same time apart. The last argument 1 makes setenv overwrite any value inherited from the
  // calling shell, so no bridge folder can point outside the temporary tree.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kelvo-bridge-test-" + std::to_string(::getpid()));
    for (const char* sub : {"home", "data", "config", "tmp"}) fs::create_directories(root_ / sub);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  // Removal errors go into the error_code instead of throwing, so a partly removed tree cannot
  // fail the run after every test has passed.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  fs::path root_;
};
// gtest takes ownership of the environment. The pointer is kept only so that registration happens
// during static initialisation, before the tests start.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

// Records what the Responder was given. settled stays false if the handler never answered, which a
// test reads as a call that did not resolve.
struct Outcome {
  bool settled = false;
  bool ok = false;
  std::string payload;
};

class BridgeTest : public ::testing::Test {
 protected:
  // Registers state_ under State's type_index so the handler finds the same object the tests
  // inspect. The opener lambda stands in for the system browser: it records "open|" plus the url
  // and reports success.
  BridgeTest() {
    kelvo_app::shell::AppConfig config;
    config.product_name = "Kelvo Downloader";
    config.package.name = "Kelvo Downloader";
    App::StateMap states;
    states[std::type_index(typeid(State))] = state_;
    app_ = App::create(std::move(config), std::move(states), [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      effects_.push_back("open|" + url);
      return true;
    });
  }

  // Long actions that only record what they were given.
  LongActions recording() {
    // Shared by all four actions. effects_ is guarded by the mutex because the opener and the
    // actions may run on threads other than the test's.
    auto record = [this](std::string effect) {
      std::lock_guard lock(mutex_);
      effects_.push_back(std::move(effect));
    };
    // The order follows LongActions' members: set-up, get (link, key), save (url, name) and
    // saveData (name, data). Each action records its arguments joined by '|', so "get|link|mp4"
    // means link "link" and key "mp4".
    return {
        [record](App, WindowPtr) { record("setup"); },
        [record](App, WindowPtr, std::string link, std::string key) { record("get|" + link + "|" + key); },
        [record](App, WindowPtr, std::string url, std::string name) { record("save|" + url + "|" + name); },
        [record](App, WindowPtr, std::string name, std::string data) {
          record("saveData|" + name + "|" + data);
        },
    };
  }

  // The Responder captures outcome by reference, so the handler must answer before invoke returns.
  // Every call through this helper relies on that. on_settle runs inside the Responder before the
  // outcome is stored, which lets a test observe the world at the exact moment of settling.
  Outcome invoke(std::optional<json> args, WindowPtr window, const LongActions& actions,
                 std::function<void()> on_settle = nullptr) {
    Outcome outcome;
    Invocation call{app_, "kelvo_bridge", std::move(window), std::move(args),
                    Responder([&](bool ok, std::string payload) {
                      if (on_settle) on_settle();
                      outcome = {true, ok, std::move(payload)};
                    })};
    kelvo_app::bridge::kelvo_bridge(call, actions);
    return outcome;
  }
  // Wraps a message as the "msg" argument and sends it from window_ with fresh recording actions.
  Outcome post(const json& message) { return invoke(json{{"msg", message}}, window_, recording()); }

  // Returns a copy taken under the lock, so a test can compare it while other threads keep
  // appending.
  std::vector<std::string> effects() {
    std::lock_guard lock(mutex_);
    return effects_;
  }

  // Handed to the App through its state map in the constructor, so job_running, cancelled and pid
  // read here are the handler's own.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // Collects what the bridge sends to the page, read back through lines(), scripts() and
  // navigations().
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  App app_;
  std::mutex mutex_;
  std::vector<std::string> effects_;
};

// Each case pairs one msg with the exact effects it must cause. Every case must still settle ok
// with "null" and leave the cancel flag clear. A message that matches nothing is therefore dropped
// silently rather than refused.
TEST_F(BridgeTest, DispatchesEachMessageShapeToItsAction) {
  struct Case {
    const char* message;  // JSON text of msg
    std::vector<std::string> effects;
  };
  const Case cases[] = {
      // msg that is no object reads as an object without fields
      {R"("run")", {}},
      {"42", {}},
      {R"(["run", ["setup"]])", {}},
      {"null", {}},
      {"{}", {}},
      // t compared byte for byte
      {R"({"t":"Run","args":["setup"]})", {}},
      {R"({"t":" run","args":["setup"]})", {}},
      {R"({"t":"run ","args":["setup"]})", {}},
      {R"({"t":7,"args":["setup"]})", {}},
      {R"({"t":"fcp"})", {}},
      {R"({"t":"savedata","name":"a","data":"b"})", {}},
      // set-up: only the first text element decides
      {R"({"t":"run","args":["setup"]})", {"setup"}},
      {R"({"t":"run","args":["setup","get","x","y"]})", {"setup"}},
      {R"({"t":"run","args":[1,null,"setup"]})", {"setup"}},
      // download: "get" and at least two more texts, non-texts skipped
      {R"({"t":"run","args":["get","link"]})", {}},
      {R"({"t":"run","args":["get","link","mp4","extra"]})", {"get|link|mp4"}},
      {R"({"t":"run","args":[5,"get","link","mp4"]})", {"get|link|mp4"}},
      {R"({"t":"run","args":["get","link",{"a":1},"mp4"]})", {"get|link|mp4"}},
      {R"({"t":"run","args":["x","get","link","mp4"]})", {}},
      {R"({"t":"run","args":["get","",""]})", {"get||"}},
      {R"({"t":"run","args":[]})", {}},
      {R"({"t":"run","args":"setup"})", {}},
      {R"({"t":"run"})", {}},
      {R"({"t":"run","args":["GET","link","mp4"]})", {}},
      // open: lower-case web schemes only, text unchanged
      {R"({"t":"open","url":"https://example.org/a b?c=d"})", {"open|https://example.org/a b?c=d"}},
      {R"({"t":"open","url":"http://"})", {"open|http://"}},
      {R"({"t":"open","url":"HTTPS://example.org/"})", {}},
      {R"({"t":"open","url":" https://example.org/"})", {}},
      {R"({"t":"open","url":"ftp://example.org/"})", {}},
      {R"({"t":"open","url":"mailto:someone@example.org"})", {}},
      {R"({"t":"open","url":"file:///etc/passwd"})", {}},
      {R"({"t":"open"})", {}},
      {R"({"t":"open","url":["https://example.org/"]})", {}},
      // saves: fields copied as they stand, missing ones empty
      {R"({"t":"save","url":"https://example.org/f.mp4","name":"  f.mp4 "})",
       {"save|https://example.org/f.mp4|  f.mp4 "}},
      {R"({"t":"save"})", {"save||"}},
      {R"({"t":"saveData","name":"n.txt","data":"aGk=","url":"ignored"})", {"saveData|n.txt|aGk="}},
      {R"({"t":"saveData","name":3,"data":false})", {"saveData||"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    {
      std::lock_guard lock(mutex_);
      effects_.clear();
    }
    // Without this, the first case that starts an action would leave the mark set, and every later
    // run case would be refused.
    state_->job_running->store(false);  // the recording actions run no thread that gives it back
    auto outcome = post(json::parse(c.message));
    EXPECT_TRUE(outcome.settled);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.payload, "null");
    EXPECT_EQ(effects(), c.effects);
    EXPECT_FALSE(state_->cancelled->get());
  }
}

// Follows one download through its life. The first run takes the running mark. Later runs from any
// page are refused with the notice in refused. Pages that load are brought up to date. The mark is
// given back only by the test itself, because the recording get action starts no job.
TEST_F(BridgeTest, RunWhileAJobRunsIsRefusedAndEveryPageLearnsTheTruth) {
  using Lines = std::vector<std::string>;
  const std::string refused =
      "Es läuft noch ein Download. Der neue Link wurde nicht geladen: Bitte nach dessen Ende nochmal „Laden“ drücken.";
  const json get = {{"t", "run"}, {"args", {"get", "https://a.example/1", "fcp"}}};
  const json setup = {{"t", "run"}, {"args", {"setup"}}};
  LongActions actions = recording();
  WindowPtr job_page;  // what the job reports through
  // Keeps the window the bridge handed to the get action. Calling report_line through it stands in
  // for the job's output reaching the page.
  actions.get = [&](App, WindowPtr page, std::string link, std::string) {
    job_page = std::move(page);
    std::lock_guard lock(mutex_);
    effects_.push_back("get|" + link);
  };
  auto post_from = [&](const WindowPtr& window, const json& message) {
    return invoke(json{{"msg", message}}, window, actions);
  };
  EXPECT_EQ(post_from(window_, get).payload, "null");
  ASSERT_TRUE(job_page);
  kelvo_app::bridge::report_line(job_page, "TITLE Erster");
  kelvo_app::bridge::report_line(job_page, "PROG  40.0%|1MiB/s|00:10");

  // The job's own page, reloaded: it gets the job back, with the reason it did not get its run.
  auto outcome = post_from(window_, get);
  EXPECT_TRUE(outcome.ok);
  // The reloaded job page first receives the two lines already reported. It then gets RUNNING, a
  // replay of those same lines, and the refusal as both STAT and ERR. No END follows, because the
  // job still reports through that page.
  EXPECT_EQ(window_->lines(), (Lines{"TITLE Erster", "PROG  40.0%|1MiB/s|00:10", "RUNNING", "TITLE Erster",
                                     "PROG  40.0%|1MiB/s|00:10", "STAT " + refused, "ERR " + refused}));
  // Another window gets its own end at once.
  auto other = std::make_shared<RecordingWindow>("other");
  post_from(other, setup);
  // A page that is not the job's gets the refusal followed by END 2 at once, and a later
  // page_loaded for it sends nothing more.
  EXPECT_EQ(other->lines(), (Lines{"ERR " + refused, "END 2"}));
  kelvo_app::bridge::page_loaded(app_, other);
  EXPECT_EQ(other->lines().size(), 2u);

  // A page that loads after a cancel shows "Abgebrochen." until the job's end.
  post_from(window_, {{"t", "cancel"}});
  kelvo_app::bridge::page_loaded(app_, window_);
  EXPECT_EQ(window_->lines().back(), "RUNNING x");

  // Once the job has sent its end, nothing holds a page: a refused run ends there too.
  kelvo_app::bridge::report_line(job_page, "END 143");
  // After END 143 the job holds no page, so page_loaded must leave this count unchanged.
  const auto before = window_->lines().size();
  kelvo_app::bridge::page_loaded(app_, window_);
  EXPECT_EQ(window_->lines().size(), before);
  post_from(window_, get);
  const auto all = window_->lines();
  // Only the lines after before are compared. Once no job holds the page, a refused run ends it
  // with END 2, like any other window.
  EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), (Lines{"ERR " + refused, "END 2"}));

  // A message that starts nothing leaves the mark alone; only the first run was taken.
  post_from(window_, {{"t", "run"}, {"args", {"get", "x"}}});
  // The get with only one text after it starts nothing, and refused runs never reached the action.
  // The one recorded effect is therefore the first download.
  EXPECT_EQ(effects(), std::vector<std::string>{"get|https://a.example/1"});
  // Only clearing the mark by hand lets the next set-up through, since the recording get gives
  // nothing back.
  state_->job_running->store(false);
  post_from(window_, setup);
  EXPECT_EQ(effects(), (std::vector<std::string>{"get|https://a.example/1", "setup"}));
}

// A missing window is refused with kNotAWindowError. A missing args value, an empty object or a
// key other than "msg" all give the missing-argument error for "msg". None of these calls may
// start an action or set the cancel flag.
TEST_F(BridgeTest, RejectsCallsWithoutWindowOrMessage) {
  const json open = {{"msg", {{"t", "open"}, {"url", "https://example.org/"}}}};
  auto no_window = invoke(open, nullptr, recording());
  EXPECT_TRUE(no_window.settled);
  EXPECT_FALSE(no_window.ok);
  EXPECT_EQ(no_window.payload, kelvo_app::shell::kNotAWindowError);

  const std::string missing = kelvo_app::shell::missing_argument_error("kelvo_bridge", "msg");
  for (const auto& args : std::vector<std::optional<json>>{
           std::nullopt, json::object(), json{{"message", {{"t", "cancel"}}}}}) {
    auto outcome = invoke(args, window_, recording());
    EXPECT_TRUE(outcome.settled);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.payload, missing);
  }
  EXPECT_TRUE(effects().empty());
  EXPECT_FALSE(state_->cancelled->get());
}

// With no recorded pid, a cancel only raises the flag and answers "null".
TEST_F(BridgeTest, CancelWithoutJobOnlySetsTheFlag) {
  auto outcome = post({{"t", "cancel"}});
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.payload, "null");
  EXPECT_TRUE(state_->cancelled->get());
  EXPECT_FALSE(state_->pid->get().has_value());
  EXPECT_TRUE(effects().empty());
}

// Reads the state letter from /proc/<pid>/stat. It sits two characters after the last ')', because
// the command name in parentheses may itself contain ')' or spaces. Z (zombie) and X (dead) count
// as not running, as does a file that cannot be read.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

// Spawns sh, which starts sleep 300 in the background, prints its pid and waits. The cancel must
// end the whole process group, so the sleeping grandchild is already gone when the Responder runs,
// as on_settle checks. wait then reports 128 + SIGKILL for the killed shell.
TEST_F(BridgeTest, CancelEndsTheRecordedProcessGroupBeforeResolving) {
  using namespace kelvo_app::platform;
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "sleep 300 & echo $!; wait"};
  options.out = Stdio::Pipe;
  auto child = spawn(options);
  ASSERT_NE(child, nullptr);
  auto out = child->take_stdout();
  std::string text;
  char buffer[64];
  // Reads until the first newline, since the pid may arrive in pieces. A read of zero or less
  // means sh ended before printing it.
  while (text.find('\n') == std::string::npos) {
    auto n = out->read(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const pid_t grandchild = std::stoi(text);
  ASSERT_TRUE(running(grandchild));
  int exit_code = 0;
  // Reaps the child on its own thread, so the cancel's kill is not held up and the exit code can
  // be read after join.
  std::thread reaper([&] { exit_code = child->wait(); });

  // Records the child as the job's process. The cancel finds the process group to end through this
  // id.
  state_->pid->set(child->pid());
  bool alive_at_settle = true;
  auto outcome = invoke(json{{"msg", {{"t", "cancel"}}}}, window_, recording(),
                        [&] { alive_at_settle = running(grandchild); });
  reaper.join();
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.payload, "null");
  EXPECT_FALSE(alive_at_settle);
  EXPECT_EQ(exit_code, 128 + SIGKILL);
  EXPECT_TRUE(state_->cancelled->get());
  EXPECT_EQ(state_->pid->get(), child->pid());  // the job clears it, not the cancel

  // The id is still recorded after the group is gone: a second cancel is harmless.
  auto again = post({{"t", "cancel"}});
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(state_->cancelled->get());
}

// A port on 127.0.0.1 that refuses connections: bound once, never listened on, closed.
int closed_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // sin_port is stored in network byte order.
  return ntohs(address.sin_port);
}

// The real long actions: each runs its thread body, observed by what reaches the page.
TEST_F(BridgeTest, SaveMessagesRunTheirThreadBodies) {
  // A known body of 4096 bytes lets the saved file be compared byte for byte.
  const std::string body(4096, 'k');
  httplib::Server server;
  server.Get("/clip.bin", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "application/octet-stream");
  });
  // bind_to_any_port chooses a free loopback port. The yield loop below waits until the server is
  // running, so the save cannot reach it too early.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  // The real actions do their work on threads. The Responder still answers "null" at once, and
  // each save's result reaches the page later as a script. The test therefore waits for one script
  // per save.
  const auto& real = kelvo_app::bridge::detached_long_actions();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/clip.bin";
  auto saved = invoke(json{{"msg", {{"t", "save"}, {"url", url}, {"name", "clip.bin"}}}}, window_, real);
  EXPECT_EQ(saved.payload, "null");
  ASSERT_TRUE(window_->wait_for_scripts(1));
  auto data = invoke(json{{"msg", {{"t", "saveData"}, {"name", "note.txt"}, {"data", "aGFsbG8="}}}}, window_,
                     real);
  EXPECT_EQ(data.payload, "null");
  ASSERT_TRUE(window_->wait_for_scripts(2));
  // The server is stopped only after both scripts have arrived, so the download has finished
  // reading the body.
  server.stop();
  serving.join();

  const fs::path folder = kelvo_app::bridge::output_folder(app_);
  const auto scripts = window_->scripts();
  EXPECT_NE(scripts[0].find("\"ok\":true"), std::string::npos) << scripts[0];
  EXPECT_NE(scripts[1].find("\"ok\":true"), std::string::npos) << scripts[1];
  std::ifstream clip(folder / "clip.bin", std::ios::binary), note(folder / "note.txt", std::ios::binary);
  std::stringstream clip_bytes, note_bytes;
  clip_bytes << clip.rdbuf();
  note_bytes << note.rdbuf();
  EXPECT_EQ(clip_bytes.str(), body);
  // The saved note holds the decoded bytes, not the text sent as data.
  EXPECT_EQ(note_bytes.str(), "hallo");
}

// Builds a fresh App whose ToolSources point at a closed local port with a five-second timeout, so
// the set-up thread's fetches fail quickly. The set-up must still end with END 0. A second set-up
// may start only after the first thread has cleared job_running.
TEST_F(BridgeTest, SetupMessageRunsTheSetupThread) {
  // Nothing may leave this machine: every tool source is a closed local port.
  const int port = closed_local_port();
  auto sources = std::make_shared<kelvo_app::bridge::ToolSources>();
  sources->host = "https://127.0.0.1:" + std::to_string(port);
  sources->timeout_seconds = 5;
  App::StateMap states;
  states[std::type_index(typeid(State))] = state_;
  states[std::type_index(typeid(kelvo_app::bridge::ToolSources))] = sources;
  kelvo_app::shell::AppConfig config;
  config.product_name = config.package.name = "Kelvo Downloader";
  // Replacing app_ gives the handler the new state map. The opener here refuses every url.
  app_ = App::create(std::move(config), std::move(states), [](const std::string&) { return false; });

  auto outcome = invoke(json{{"msg", {{"t", "run"}, {"args", {"setup"}}}}}, window_,
                        kelvo_app::bridge::detached_long_actions());
  EXPECT_EQ(outcome.payload, "null");
  ASSERT_TRUE(window_->wait_for_line("END ")) << ::testing::PrintToString(window_->lines());
  EXPECT_EQ(window_->lines().back(), "END 0");
  // The thread gives the running mark back as it ends: the next set-up runs.
  ASSERT_TRUE(kelvo_test::eventually([&] { return !state_->job_running->load(); }));
  invoke(json{{"msg", {{"t", "run"}, {"args", {"setup"}}}}}, window_, kelvo_app::bridge::detached_long_actions());
  // Counts END lines rather than checking the last line at once, because the first END 0 is
  // already present before the second set-up finishes.
  ASSERT_TRUE(kelvo_test::eventually([&] {
    auto lines = window_->lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("END "); }) == 2;
  }));
  EXPECT_EQ(window_->lines().back(), "END 0");
}

// invoke_handler serves only the names kelvo_bridge and qb_fetch, matched exactly. For any other
// name it returns false and never calls the Responder.
TEST_F(BridgeTest, InvokeHandlerServesExactlyTheProgramsTwoCommands) {
  struct Settled {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::pair<bool, std::string>> outcome;
  };
  // The Responder writes into a shared_ptr so that qb_fetch, which answers from its own thread
  // after call_named has returned, still has a live place to settle into.
  auto call_named = [&](const std::string& command, json args) {
    auto settled = std::make_shared<Settled>();
    Invocation call{app_, command, window_, std::move(args), Responder([settled](bool ok, std::string payload) {
                      std::lock_guard lock(settled->lock);
                      settled->outcome.emplace(ok, std::move(payload));
                      settled->changed.notify_all();
                    })};
    const bool served = kelvo_app::app::invoke_handler(call);
    return std::make_pair(served, settled);
  };

  auto [bridge_served, bridge] = call_named("kelvo_bridge", {{"msg", {{"t", "cancel"}}}});
  EXPECT_TRUE(bridge_served);
  // kelvo_bridge answers before invoke_handler returns, so the outcome can be checked without
  // waiting.
  EXPECT_EQ(bridge->outcome, std::make_optional(std::make_pair(true, std::string("null"))));
  EXPECT_TRUE(state_->cancelled->get());

  // qb_fetch answers later from a thread of its own; a refused address is enough here.
  auto [fetch_served, fetch] = call_named("qb_fetch", {{"url", "http://127.0.0.1:1/"}, {"method", "GET"}});
  EXPECT_TRUE(fetch_served);
  {
    std::unique_lock lock(fetch->lock);
    // Port 1 on loopback refuses the connection, so the fetch settles within the wait. Which
    // outcome it reports is not checked.
    EXPECT_TRUE(fetch->changed.wait_for(lock, std::chrono::seconds(30), [&] { return fetch->outcome.has_value(); }));
  }

  // Covers a change of case, a trailing space, a composite name and the empty name; none of them
  // may be served.
  for (const char* other : {"Kelvo_bridge", "kelvo_bridge ", "opener|open_url", ""}) {
    SCOPED_TRACE(other);
    auto [served, settled] = call_named(other, {{"msg", {{"t", "cancel"}}}});
    EXPECT_FALSE(served);
    EXPECT_FALSE(settled->outcome.has_value());
  }
}

}  // namespace
