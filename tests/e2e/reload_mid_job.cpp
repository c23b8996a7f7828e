// A reload of the page while a job runs (the web view's "Reload") loses nothing. Under a
// window manager the real program downloads from 127.0.0.1 with Debian's real yt-dlp at
// about 300 KB/s:
// - reloaded mid-download, the fresh page shows the job running ("Laden" and the link field
//   locked, "Abbrechen" shown), and its "Abbrechen" ends yt-dlp;
// - reloaded mid-download and left alone, the job's end arrives on the fresh page with its
//   own file, and a second link then downloads.
// The test asks the page where its parts are and what they show; no pixel is assumed.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/command_output.h"
#include "support/local_server.h"
#include "support/probed_run.h"
#include "support/tool_stand_ins.h"
#include "support/window_checks.h"

namespace {

using namespace std::chrono_literals;
using kelvo_test::ask_page;
using kelvo_test::expect;
using kelvo_test::PageState;
namespace fs = std::filesystem;

const char* kSelectors = R"json({
  "url": "#url", "go": "#go", "stop": "#stop", "status": "#st", "row": "#list .it", "name": "#list .it .n"})json";

bool start_download(const kelvo_test::ProbedRun& r, const std::string& link, const std::atomic<long>& sent) {
  const long before = sent;
  if (!expect(kelvo_test::enter_link(r, link), "link typed, probe silent")) return false;
  kelvo_test::command_output("xdotool key Return");
  return expect(kelvo_test::eventually([&] { return sent > before + 150 * 1000; }, 120s),
                "the download of " + link + " is under way");
}

// Reloads the page and waits for the fresh page to show the running job.
bool reload_shows_running_job(const kelvo_test::ProbedRun& r, const std::string& title, PageState& page) {
  page = ask_page(r, kelvo_test::kReportSignal);
  const std::string before = page.url;
  ::kill(r.program, kelvo_test::kReloadSignal);
  // The probe's first report after the reload comes from the fresh page, which starts idle.
  bool running = kelvo_test::eventually(
      [&] {
        page = ask_page(r, kelvo_test::kReportSignal);
        return page["stop"].shown && page["go"].disabled && page["url"].disabled && page["url"].value.empty();
      },
      60s);
  return expect(running && page["status"].text.starts_with("Lädt: " + title),
                "the reloaded page shows the job running: \"Laden\" and the field locked, \"Abbrechen\" shown, \"" +
                    page["status"].text + "\"");
}

PageState wait_idle(const kelvo_test::ProbedRun& r) {
  PageState page;
  kelvo_test::eventually(
      [&] {
        page = ask_page(r, kelvo_test::kReportSignal);
        return !page["stop"].shown && !page["go"].disabled;
      },
      120s);
  return page;
}

void reloads(kelvo_test::ProbedRun& r, const kelvo_test::LocalServer& server, const std::atomic<long>& sent) {
  if (!expect(kelvo_test::downloader_shown(r), "window shown under the window manager, downloader page in it"))
    return;

  // 1. Reload mid-download, then "Abbrechen" on the fresh page.
  if (!start_download(r, server.origin() + "/lang.mp4", sent)) return;
  PageState page;
  if (!reload_shows_running_job(r, "lang", page)) return;
  expect(kelvo_test::tool_runs(r, "yt-dlp"), "yt-dlp still runs after the reload");
  kelvo_test::click(r, page["stop"].box);
  expect(kelvo_test::eventually([&] { return !kelvo_test::tool_runs(r, "yt-dlp"); }, 60s),
         "\"Abbrechen\" on the fresh page ended yt-dlp");
  page = wait_idle(r);
  expect(page["status"].text == "Abgebrochen." && page["row"].count == 0,
         "cancelled: \"Abgebrochen.\", idle, no row (\"" + page["status"].text + "\")");

  // 2. Reload mid-download and wait: the end arrives on the fresh page; then a second link.
  if (!start_download(r, server.origin() + "/erster.mp4", sent)) return;
  if (!reload_shows_running_job(r, "erster", page)) return;
  page = wait_idle(r);
  expect(page["status"].text == "Fertig: erster.mp4" && page["row"].count == 1 && page["name"].text == "erster.mp4",
         "the job's end reached the fresh page: \"" + page["status"].text + "\", row \"" + page["name"].text + "\"");
  if (!start_download(r, server.origin() + "/zweiter.mp4", sent)) return;
  page = wait_idle(r);
  expect(page["status"].text == "Fertig: zweiter.mp4" && page["row"].count == 2 && page["name"].text == "zweiter.mp4",
         "the second link downloaded: \"" + page["status"].text + "\", top row \"" + page["name"].text + "\"");
  expect(kelvo_test::folder_listing(r.output) == std::vector<std::string>{"erster.mp4", "zweiter.mp4"},
         "the videos folder holds both files and nothing else");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == std::string(kelvo_test::kProbedProgramArgument))
    kelvo_test::run_probed_program(argv[2], argv[3]);
  kelvo_test::TempDir dir;
  kelvo_test::ProbedRun r;
  kelvo_test::prepare_run(r, dir.path());
  const auto clips = kelvo_test::make_clips(r);

  kelvo_test::LocalServer server;
  std::atomic<long> sent{0};
  auto stopping = [&server] { return server.stopping(); };
  server.routes().Get("/lang.mp4", kelvo_test::throttled(stopping, &clips.long_clip, &sent));
  server.routes().Get("/erster.mp4", kelvo_test::throttled(stopping, &clips.clip, &sent));
  server.routes().Get("/zweiter.mp4", kelvo_test::throttled(stopping, &clips.clip, &sent));
  server.start();

  return kelvo_test::run_on_own_display(r, kSelectors, !clips.clip.empty(), [&] { reloads(r, server, sent); });
}
