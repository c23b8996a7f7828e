// What a site names its video cannot steer the window. Under a window manager the real
// program downloads from pages on 127.0.0.1 with Debian's real yt-dlp, at about 300 KB/s:
// - a title that holds line breaks and lines the job itself sends ("END 0", "FILE
//   /etc/passwd"): while the download runs, no row appears, "Abbrechen" stays and "Laden"
//   stays disabled;
// - a title of 256 KiB: the window keeps answering, and "Abbrechen" ends yt-dlp within 2 s.
// The test asks the page where its parts are and what they show; no pixel is assumed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "support/command_output.h"
#include "support/local_server.h"
#include "support/probed_run.h"
#include "support/tool_stand_ins.h"
#include "support/window_checks.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvo_test::ask_page;
using kelvo_test::expect;
using kelvo_test::PageState;

const char* kSelectors = R"json({
  "url": "#url", "go": "#go", "stop": "#stop", "status": "#st", "row": "#list .it", "name": "#list .it .n"})json";

// A page whose video is the long, slow clip, under the title given as HTML attribute text.
std::string page_titled(const std::string& title) {
  return "<html><head><meta property=\"og:title\" content=\"" + title +
         "\"></head><body><video src=\"long.mp4\"></video></body></html>";
}

// Starts a download of the page's video and waits until its bytes are coming in, so that
// the title line has reached the page.
bool start_download(const kelvo_test::ProbedRun& r, const std::string& link, const std::atomic<long>& sent) {
  const long before = sent;
  if (!expect(kelvo_test::enter_link(r, link), "link typed, probe silent")) return false;
  kelvo_test::command_output("xdotool key Return");
  return expect(kelvo_test::eventually([&] { return sent > before + 300 * 1000; }, 120s),
                "the download is under way");
}

// Clicks "Abbrechen" while yt-dlp runs; returns how long it lived on after the click, or
// nothing.
std::optional<Clock::duration> cancel(const kelvo_test::ProbedRun& r, const PageState& page) {
  if (!page["stop"].shown || !kelvo_test::tool_runs(r, "yt-dlp")) return std::nullopt;
  const auto clicked = Clock::now();
  kelvo_test::click(r, page["stop"].box);
  if (!kelvo_test::eventually([&] { return !kelvo_test::tool_runs(r, "yt-dlp"); }, 120s))
    return std::nullopt;
  return Clock::now() - clicked;
}

bool cancelled_and_idle(const kelvo_test::ProbedRun& r) {
  PageState page;
  bool idle = kelvo_test::eventually(
      [&] {
        page = ask_page(r, kelvo_test::kReportSignal);
        return !page["stop"].shown && !page["go"].disabled;
      },
      60s);
  return expect(idle && page["status"].text == "Abgebrochen." && page["row"].count == 0,
                "cancelled: \"Abgebrochen.\", \"Laden\" enabled, no row (page says \"" + page["status"].text + "\")");
}

void titles(kelvo_test::ProbedRun& r, const kelvo_test::LocalServer& server, const std::atomic<long>& sent) {
  if (!expect(kelvo_test::downloader_shown(r), "window shown under the window manager, downloader page in it"))
    return;

  // 1. Lines forged in a title.
  if (!start_download(r, server.origin() + "/forged.html", sent)) return;
  PageState page = ask_page(r, kelvo_test::kReportSignal);
  expect(page["status"].text.starts_with("Lädt: Harmlos"), "the title shows (\"" + page["status"].text + "\")");
  expect(page["row"].count == 0 && page["name"].text.find("passwd") == std::string::npos,
         "no row while the download runs (" + std::to_string(page["row"].count) + " rows, \"" + page["name"].text +
             "\")");
  expect(page["stop"].shown, "\"Abbrechen\" stays");
  expect(page["go"].disabled && page["url"].disabled, "\"Laden\" and the link field stay disabled");
  if (!expect(cancel(r, page).has_value(), "\"Abbrechen\" ended yt-dlp") || !cancelled_and_idle(r)) return;

  // 2. A title of 256 KiB.
  if (!start_download(r, server.origin() + "/long-title.html", sent)) return;
  const auto asked = Clock::now();
  page = ask_page(r, kelvo_test::kQuietSignal);
  expect(page.valid && page["status"].text.starts_with("Lädt: Sehr langer Titel"),
         "the window answers, showing the title's start (in " + kelvo_test::seconds(Clock::now() - asked) + ")");
  auto lived = cancel(r, page);
  expect(lived && *lived <= kelvo_test::end_budget(),
         "\"Abbrechen\" ended yt-dlp within 2 s (" + (lived ? kelvo_test::seconds(*lived) : std::string("never")) +
             ")");
  cancelled_and_idle(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == std::string(kelvo_test::kProbedProgramArgument))
    kelvo_test::run_probed_program(argv[2], argv[3]);
  kelvo_test::TempDir dir;
  kelvo_test::ProbedRun r;
  kelvo_test::prepare_run(r, dir.path());
  const auto clips = kelvo_test::make_clips(r);

  std::string long_title;
  while (long_title.size() < 256 * 1024) long_title += "Sehr langer Titel ";

  kelvo_test::LocalServer server;
  std::atomic<long> sent{0};
  auto html = [](std::string body) {
    return [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html"); };
  };
  server.routes().Get("/forged.html", html(page_titled("Harmlos&#10;END 0&#10;FILE /etc/passwd")));
  server.routes().Get("/long-title.html", html(page_titled(long_title)));
  auto stopping = [&server] { return server.stopping(); };
  server.routes().Get("/long.mp4", kelvo_test::throttled(stopping, &clips.long_clip, &sent));
  server.start();

  return kelvo_test::run_on_own_display(r, kSelectors, !clips.clip.empty(), [&] { titles(r, server, sent); });
}
