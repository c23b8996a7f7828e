#include "bridge/tool_run.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include "bridge/report.h"
#include "bridge/tools.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "util/text.h"

namespace kelvo_app::bridge {
namespace {

constexpr std::size_t kReadBufferSize = 8192;
// What the pump keeps of a line as it comes in: enough to tell a FILE line that is too long.
constexpr std::size_t kKeptLineBytes = kMaxFileLineBytes + 1;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The four hex digits at s[i..i+4) as a number; nothing when they are not all there.
std::optional<char32_t> hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// The text of the JSON string literal that s begins with (s starts at its opening quote).
// A literal cut short gives what is complete of it; a lone surrogate gives U+FFFD.
std::string json_literal_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 1; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) break;
    switch (s[i]) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto unit = hex4(s, i + 1);
        if (!unit) return out;
        i += 4;
        char32_t c = *unit;
        if (c >= 0xD800 && c <= 0xDBFF) {
          auto low = i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u' ? hex4(s, i + 3) : std::nullopt;
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          } else {
            c = 0xFFFD;
          }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
          c = 0xFFFD;
        }
        util::append_code_point(out, c);
        break;
      }
      default: out.push_back(s[i]);  // \" \\ \/
    }
  }
  return out;
}

// The text without control characters (C0, DEL and C1): it stays one line on the page.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      ++i;  // U+0080..U+009F
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// The line cut to at most kMaxLineBytes on a character boundary, ending in "…".
void cut(std::string& line) {
  std::size_t end = std::min(line.size(), kMaxLineBytes - kEllipsis.size());
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  line.resize(end);
  line += kEllipsis;
}

// One line as the pump collects it: at most kKeptLineBytes of it, and whether more came.
struct PendingLine {
  std::string bytes;
  bool overflowed = false;
  void append(std::string_view piece) {
    const std::size_t room = kKeptLineBytes - bytes.size();
    if (piece.size() > room) {
      overflowed = true;
      piece = piece.substr(0, room);
    }
    bytes.append(piece);
  }
  void clear() {
    bytes.clear();
    overflowed = false;
  }
};

}  // namespace

std::optional<std::string> shape_tool_line(std::string_view raw, bool overflowed) {
  std::string line = util::decode_utf8_lossy(raw);
  std::erase(line, '\r');
  if (line.starts_with("FILE ")) {
    // Never a shortened path: it could name another file.
    if (overflowed || line.size() > kMaxFileLineBytes) return std::nullopt;
    return line;
  }
  if (line.starts_with("TITLE \""))
    line = "TITLE " + without_controls(json_literal_text(std::string_view(line).substr(6)));
  if (overflowed || line.size() > kMaxLineBytes) cut(line);
  return line;
}

namespace {

// Lines only the job sends: the end of a run, its failure, a running job and its files. The
// page trims a line before it reads it, and so does this test.
bool job_only(const std::string& line) {
  const std::string read = util::trim_white_space(line);
  return read.starts_with("END ") || read.starts_with("ERR ") || read == "RUNNING" ||
         read.starts_with("RUNNING ") || read.starts_with("PLACED ");
}

// Handles one complete line of a pump: log it, then forward it by the rules.
void take_line(const PendingLine& pending, const shell::WindowPtr& window, LineLog& log, bool forward_errors) {
  auto shaped = shape_tool_line(pending.bytes, pending.overflowed);
  if (!shaped) return;
  std::string line = std::move(*shaped);
  log.append(line);
  if (line.starts_with("ERROR:")) {
    if (forward_errors) report_line(window, line);
    return;
  }
  if (line.starts_with("WARNING:")) return;
  if (job_only(line)) return;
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
  PendingLine pending;
  bool started = false;  // bytes of an unfinished line came
  for (;;) {
    std::ptrdiff_t n = stream->read(buffer.data(), buffer.size());
    if (n < 0) return;  // a broken pipe drops the unfinished line
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n', start)) {
      pending.append(chunk.substr(start, lf - start));
      take_line(pending, window, *log, forward_errors);
      pending.clear();
      started = false;
      start = lf + 1;
    }
    if (start < chunk.size()) started = true;
    pending.append(chunk.substr(start));
  }
  if (started) take_line(pending, window, *log, forward_errors);
}

ToolRunResult run_download_tool(const PidCell& pid, const shell::WindowPtr& window,
                                const std::filesystem::path& tools_folder,
                                const std::vector<std::string>& args, bool forward_errors, JobFiles& files,
                                const std::filesystem::path& working_folder) {
  const std::string tools_text = util::decode_utf8_lossy(tools_folder.native());
  std::string search_path = tools_text;
  search_path.push_back(platform::path_list_separator());
  search_path += platform::env_var("PATH").value_or("");

  platform::SpawnOptions options;
  options.program = tools_folder / "yt-dlp";
  options.args = args;
  options.env_set = {{"PATH", search_path}, {"PYTHONIOENCODING", "utf-8"}, {kToolsFolderVariable, tools_text}};
  options.working_folder = working_folder;
  options.in = platform::Stdio::Null;
  options.out = platform::Stdio::Pipe;
  options.err = platform::Stdio::Pipe;
  ToolStart start = start_tool(options, files, &pid);
  switch (start.outcome) {
    case ToolStart::Outcome::Started: break;
    case ToolStart::Outcome::Refused: return {false, {}, start.why};
    case ToolStart::Outcome::Failed: return {false, {"ERROR: " + start.why}, std::nullopt};
    case ToolStart::Outcome::Held: return {false, {}, std::nullopt};
  }
  auto child = std::move(start.child);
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
  return {exit_ok, log->copy(), std::nullopt};
}

}  // namespace kelvo_app::bridge
