#pragma once
// One run of the download tool: the child, its two output pumps and the line log.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/state.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shell/app.h"

namespace kelvo_app::bridge {

struct ToolRunResult {
  bool succeeded = false;
  std::vector<std::string> lines;
  std::optional<std::string> refused;  // the place check's German reason: nothing ran
};

// Every line of both pipes of one run, in the order the pumps stored them.
class LineLog {
 public:
  void append(std::string line);
  std::vector<std::string> copy() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The longest line the pump stores and sends; a longer one is cut on a character boundary
// and ends in "…". A FILE line is never cut: one longer than kMaxFileLineBytes is dropped.
inline constexpr std::size_t kMaxLineBytes = 4096;
// "FILE " and the longest path the system opens: a longer FILE line names no file.
inline constexpr std::size_t kMaxFileLineBytes = 5 + platform::kLongestPath;

// One tool line as the pump stores it, from the bytes read (without the line feed);
// overflowed: more bytes of the line came than were kept. A TITLE line printed as a JSON
// literal becomes "TITLE " and its text without control characters. Nothing for a line
// that must not be stored.
std::optional<std::string> shape_tool_line(std::string_view raw, bool overflowed);

// The variable that holds the tools folder in yt-dlp's environment: an argument yt-dlp
// expands ("$NAME") can name the folder through it whatever the folder's name holds.
inline constexpr const char* kToolsFolderVariable = "KELVO_TOOLS_FOLDER";

// Runs the tools folder's "yt-dlp" with args in working_folder (empty: the program's own),
// started by start_tool with its id in pid; forwards its lines to the page while it runs.
// Blocks until the tool and both pumps have ended. Nothing starts once the program is
// ending (the run fails with no lines).
ToolRunResult run_download_tool(const PidCell& pid, const shell::WindowPtr& window,
                                const std::filesystem::path& tools_folder,
                                const std::vector<std::string>& args, bool forward_errors, JobFiles& files,
                                const std::filesystem::path& working_folder = {});

// Body of one pump thread: splits the stream into lines, logs each and sends
// the ones the page should see.
void pump_output(shell::WindowPtr window, std::unique_ptr<platform::ReadStream> stream,
                 std::shared_ptr<LineLog> log, bool forward_errors);

}  // namespace kelvo_app::bridge
