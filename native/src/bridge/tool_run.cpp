#include "bridge/tool_run.h"

#include <system_error>
#include <thread>

#include "bridge/report.h"
#include "platform/fatal.h"
#include "platform/files.h"

namespace kelvo_app::bridge {
namespace {

constexpr std::size_t kReadBufferSize = 8192;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one code point at bytes[i]; returns its length, 0 when the bytes there
// are not a valid sequence (then *bad_length is the maximal invalid prefix, >= 1).
std::size_t decode_one(std::string_view bytes, std::size_t i, char32_t* out, std::size_t* bad_length) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = byte(i);
  *bad_length = 1;
  if (lead < 0x80) {
    *out = lead;
    return 1;
  }
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= bytes.size()) return 0;
    unsigned char b = byte(i + k);
    bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    *bad_length = k + 1;
    value = (value << 6) | (b & 0x3F);
  }
  *out = value;
  return length;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Handles one complete line of a pump: log it, then forward it by the rules.
void take_line(std::string_view raw, const shell::WindowPtr& window, LineLog& log, bool forward_errors) {
  std::string line = decode_utf8_lossy(raw);
  std::erase(line, '\r');
  log.append(line);
  if (starts_with(line, "ERROR:")) {
    if (forward_errors) report_line(window, line);
    return;
  }
  if (starts_with(line, "WARNING:")) return;
  if (line.size() >= 5 && starts_with(line, "FILE ")) {
    for (char& c : line) {
      if (c == '\\') c = '/';
    }
  }
  report_line(window, line);
}

template <class Body>
std::thread start_thread(Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    platform::fatal(std::string("failed to spawn thread: ") + e.what());
  }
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

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c;
    std::size_t bad;
    std::size_t length = decode_one(bytes, i, &c, &bad);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      append_code_point(out, c);
      i += length;
    }
  }
  return out;
}

std::string trim_white_space(std::string_view text) {
  // Works on valid UTF-8; walks code points from each end.
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    char32_t c;
    std::size_t bad;
    std::size_t length = decode_one(text, begin, &c, &bad);
    if (length == 0 || !is_white_space(c)) break;
    begin += length;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t bad;
    std::size_t length = decode_one(text, start, &c, &bad);
    if (length != end - start || !is_white_space(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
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
  std::string search_path = decode_utf8_lossy(tools_folder.native());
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
  auto child = platform::spawn(options, &error);
  if (!child) return {false, {"ERROR: " + error}};

  pid->set(child->pid());
  auto log = std::make_shared<LineLog>();
  std::thread out_pump = start_thread([window, stream = child->take_stdout(), log, forward_errors]() mutable {
    pump_output(window, std::move(stream), log, forward_errors);
  });
  std::thread err_pump = start_thread([window, stream = child->take_stderr(), log, forward_errors]() mutable {
    pump_output(window, std::move(stream), log, forward_errors);
  });
  bool exit_ok = child->wait() == 0;
  out_pump.join();
  err_pump.join();
  pid->set(std::nullopt);
  return {exit_ok, log->copy()};
}

}  // namespace kelvo_app::bridge
