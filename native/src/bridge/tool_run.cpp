#include "bridge/tool_run.h"

#include <thread>

#include "bridge/report.h"
#include "bridge/tools.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "util/text.h"

namespace kelvo_app::bridge {
namespace {

constexpr std::size_t kReadBufferSize = 8192;

// Handles one complete line of a pump: log it, then forward it by the rules.
void take_line(std::string_view raw, const shell::WindowPtr& window, LineLog& log, bool forward_errors) {
  std::string line = util::decode_utf8_lossy(raw);
  std::erase(line, '\r');
  log.append(line);
  if (line.starts_with("ERROR:")) {
    if (forward_errors) report_line(window, line);
    return;
  }
  if (line.starts_with("WARNING:")) return;
  if (line.starts_with("FILE ")) {
    for (char& c : line) {
      if (c == '\\') c = '/';
    }
  }
  report_line(window, line);
}

}  // namespace

void LineLog::append(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> LineLog::copy() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void pump_output(shell::WindowPtr window, std::unique_ptr<platform::ReadStream> stream,
                 std::shared_ptr<LineLog> log, bool forward_errors) {
  std::string buffer(kReadBufferSize, '\0');
  std::string pending;
  for (;;) {
    std::ptrdiff_t n = stream->read(buffer.data(), buffer.size());
    if (n < 0) return;  // a broken pipe drops the unfinished line
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n', start)) {
      if (pending.empty()) {
        take_line(chunk.substr(start, lf - start), window, *log, forward_errors);
      } else {
        pending.append(chunk.substr(start, lf - start));
        take_line(pending, window, *log, forward_errors);
        pending.clear();
      }
      start = lf + 1;
    }
    pending.append(chunk.substr(start));
  }
  if (!pending.empty()) take_line(pending, window, *log, forward_errors);
}

ToolRunResult run_download_tool(const PidCell& pid, const shell::WindowPtr& window,
                                const std::filesystem::path& tools_folder,
                                const std::vector<std::string>& args, bool forward_errors) {
  std::string search_path = util::decode_utf8_lossy(tools_folder.native());
  search_path.push_back(platform::path_list_separator());
  search_path += platform::env_var("PATH").value_or("");

  platform::SpawnOptions options;
  options.program = tools_folder / "yt-dlp";
  options.args = args;
  options.env_set = {{"PATH", search_path}, {"PYTHONIOENCODING", "utf-8"}};
  options.in = platform::Stdio::Null;
  options.out = platform::Stdio::Pipe;
  options.err = platform::Stdio::Pipe;
  std::string error;
  auto child = start_tool(options, &error);
  if (!child) return {false, {"ERROR: " + error}};

  pid->set(child->pid());
  auto log = std::make_shared<LineLog>();
  std::thread out_pump = platform::start_thread([window, stream = child->take_stdout(), log, forward_errors]() mutable {
    pump_output(window, std::move(stream), log, forward_errors);
  });
  std::thread err_pump = platform::start_thread([window, stream = child->take_stderr(), log, forward_errors]() mutable {
    pump_output(window, std::move(stream), log, forward_errors);
  });
  bool exit_ok = child->wait() == 0;
  out_pump.join();
  err_pump.join();
  pid->set(std::nullopt);
  return {exit_ok, log->copy()};
}

}  // namespace kelvo_app::bridge
