/*
 * Decides whether a finished download needs re-encoding and runs ffprobe and ffmpeg from the tools
 * folder to do it. convert_download first probes the video codec with probe_stream and stops if
 * that start was held or refused. It then probes pixel format, audio codec and width, which
 * conversion_arguments turns into an ffmpeg command or nothing. run_ffmpeg starts the converter
 * through start_tool, recording its pid and temporary output in the shared State. The outcome is
 * settled under the job-files lock: a cancel discards the output, and a success renames it to the
 * final .mp4 name.
 */
#include "bridge/conversion.h"

#include <system_error>
#include <thread>

#include "bridge/report.h"
#include "bridge/tools.h"
#include "platform/fatal.h"
#include "util/ascii.h"
#include "util/text.h"

namespace kelvo_app::bridge {
namespace {

constexpr const char* kKeptOriginal = "Umwandeln nicht möglich, Originaldatei bleibt.";

// Stops on a zero or negative count, so a read error ends the text just as end of file does.
std::string read_all(platform::ReadStream& stream) {
  std::string text;
  char buffer[4096];
  for (;;) {
    std::ptrdiff_t n = stream.read(buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The file name's extension in lower case; empty when it has none or it is not valid text.
std::string lower_extension(const std::filesystem::path& file) {
  const std::string name = file.filename().native();
  auto dot = name.rfind('.');
  // A leading dot, as in ".hidden", counts as no extension.
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  // An extension that a lossy UTF-8 pass would change is treated as absent, so a mangled name can
  // never match "mp4".
  if (util::decode_utf8_lossy(extension) != extension) return {};
  return util::ascii_lower(extension);
}

bool video_fits(const StreamProbe& probe) {
  // Fits means the video can be copied as is; a missing width parses as 0 and so passes the width
  // test.
  return probe.video_codec == "h264" && probe.pixel_format == "yuv420p" && width_number(probe.width) <= 4096;
}

std::string path_text(const std::filesystem::path& path) { return util::decode_utf8_lossy(path.native()); }

// Runs ffmpeg to its end with pid set while it runs; true when it exited with 0. Nothing
// starts once the job is cancelled or the program is ending: a cancel that came after the
// download only made the user wait for a conversion whose result would go. refused: the place
// check's reason, when that kept it from starting.
bool run_ffmpeg(const std::filesystem::path& tools_folder, std::vector<std::string> args, const State& state,
                const std::filesystem::path& temporary, std::optional<std::string>& refused) {
  platform::SpawnOptions options;
  options.program = tools_folder / "ffmpeg";
  options.args = std::move(args);
  options.in = platform::Stdio::Inherit;
  options.out = platform::Stdio::Null;
  options.err = platform::Stdio::Null;
  // The callback runs before the child is started: returning false keeps ffmpeg from starting, and
  // otherwise the temporary name is recorded in the job files first.
  auto start = start_tool(options, *state.files, &state.pid, [&] {
    if (state.cancelled->get()) return false;
    state.files->conversion = temporary;
    return true;
  });
  if (start.outcome == ToolStart::Outcome::Refused) refused = std::move(start.why);
  if (!start.child) return false;
  bool converted = start.child->wait() == 0;
  // The pid is cleared only after wait returns, so it stays set for the child's whole run.
  state.pid->set(std::nullopt);
  return converted;
}

// The converted file takes the final name first; only then does the source go, and never
// when both names reach the same file (a file system that ignores case).
bool move_into_place(const std::filesystem::path& temporary, const std::filesystem::path& source,
                     const std::filesystem::path& final_file) {
  std::error_code error;
  // If the rename fails, nothing has moved, and the caller keeps the source.
  std::filesystem::rename(temporary, final_file, error);
  if (error) return false;
  std::error_code ignored;
  // A source already named .mp4 equals final_file and has just been replaced, so it must not be
  // removed.
  if (source != final_file && !std::filesystem::equivalent(source, final_file, ignored))
    std::filesystem::remove(source, ignored);
  return true;
}

}  // namespace

std::string probe_stream(const std::filesystem::path& tools_folder, const std::filesystem::path& file,
                         const std::string& stream, const std::string& entry, JobFiles& files,
                         ToolStart* started) {
  platform::SpawnOptions options;
  options.program = tools_folder / "ffprobe";
  // "nw=1:nk=1" drops section wrappers and key names, so the output is just the value, such as
  // "h264" for codec_name.
  options.args = {"-v", "error", "-select_streams", stream, "-show_entries", "stream=" + entry,
                  "-of", "default=nw=1:nk=1", path_text(file)};
  options.in = platform::Stdio::Null;
  options.out = platform::Stdio::Pipe;
  options.err = platform::Stdio::Pipe;
  auto start = start_tool(options, files);
  auto child = std::move(start.child);
  // started gets the start result even when no child exists, so callers can tell Held and Refused
  // apart from an empty answer.
  if (started) *started = std::move(start);
  if (!child) return {};
  // Standard error is drained beside standard output so a chatty ffprobe cannot block on it.
  std::thread drain;
  try {
    // If the thread cannot be created, the program ends.
    drain = std::thread([stream = child->take_stderr()] { read_all(*stream); });
  } catch (const std::system_error& e) {
    platform::fatal(std::string("failed to spawn thread: ") + e.what());
  }
  std::string output = read_all(*child->take_stdout());
  drain.join();
  // Only a negative wait result empties the answer; a nonzero exit status still returns what was
  // printed.
  if (child->wait() < 0) return {};
  std::string_view first(output);
  // Only the first line counts: "h264\r\nmore" gives "h264".
  if (auto lf = first.find('\n'); lf != std::string_view::npos) {
    first = first.substr(0, lf);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  }
  return util::trim_white_space(util::decode_utf8_lossy(first));
}

std::uint32_t width_number(const std::string& width) {
  std::string_view digits(width);
  // One leading "+" is allowed, so "+1920" gives 1920, while "-1", "", "12a" and anything above
  // 4294967295 give 0.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::vector<std::string>> conversion_arguments(const StreamProbe& probe,
                                                             const std::filesystem::path& source,
                                                             const std::filesystem::path& temporary) {
  bool fits = video_fits(probe);
  // A file without a video codec answer, whether audio-only or a failed probe, is left as it is.
  if (probe.video_codec.empty()) return std::nullopt;
  // An MP4 that already holds fitting video and AAC or no audio stays unconverted; the same
  // streams in another container are remuxed with copy.
  if (fits && lower_extension(source) == "mp4" && (probe.audio_codec.empty() || probe.audio_codec == "aac")) {
    return std::nullopt;
  }
  std::vector<std::string> args = {"-nostdin", "-y", "-v", "error", "-i", path_text(source),
                                   "-map", "0:v:0", "-map", "0:a:0?"};
  if (fits) {
    args.insert(args.end(), {"-c:v", "copy"});
  } else {
    // Scales down to at most 4096 wide, and -2 keeps the aspect ratio with an even height:
    // 5120x2880 becomes 4096x2304.
    args.insert(args.end(), {"-vf", "scale='min(iw,4096)':-2:flags=lanczos,format=yuv420p", "-c:v", "libx264",
                             "-preset", "fast", "-crf", "18", "-profile:v", "high"});
  }
  args.insert(args.end(), {"-tag:v", "avc1"});
  if (probe.audio_codec == "aac") {
    args.insert(args.end(), {"-c:a", "copy"});
  } else if (!probe.audio_codec.empty()) {
    // Audio other than AAC is re-encoded at 256k; a file without audio gets no audio options.
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "256k"});
  }
  args.insert(args.end(), {"-movflags", "+faststart", path_text(temporary)});
  return args;
}

std::optional<std::filesystem::path> convert_download(const std::filesystem::path& source,
                                                      const std::filesystem::path& tools_folder,
                                                      const shell::WindowPtr& window, const State& state) {
  StreamProbe probe;
  ToolStart probed;
  probe.video_codec = probe_stream(tools_folder, source, "v:0", "codec_name", *state.files, &probed);
  // Held returns nothing and leaves the source as it was.
  if (probed.outcome == ToolStart::Outcome::Held) return std::nullopt;  // the program is ending
  // Said once: the other probes would be refused for the same reason.
  if (probed.outcome == ToolStart::Outcome::Refused) {
    report_line(window, std::string("STAT ") + kKeptOriginal + " " + probed.why);
    return source;
  }
  probe.pixel_format = probe_stream(tools_folder, source, "v:0", "pix_fmt", *state.files);
  probe.audio_codec = probe_stream(tools_folder, source, "a:0", "codec_name", *state.files);
  probe.width = probe_stream(tools_folder, source, "v:0", "width", *state.files);

  // For "clip.webm", final_file is "clip.mp4" and temporary is "clip.konvertiert.mp4", both beside
  // the source.
  auto final_file = std::filesystem::path(source).replace_extension("mp4");
  auto temporary = std::filesystem::path(source).replace_extension("konvertiert.mp4");
  auto args = conversion_arguments(probe, source, temporary);
  if (!args) return source;
  // A cancel seen after probing returns nothing before any status line or converter run.
  if (state.cancelled->get()) return std::nullopt;
  report_line(window, "STAT Wird umgewandelt (H.264) …");
  std::optional<std::string> refused;
  bool converted = run_ffmpeg(tools_folder, std::move(*args), state, temporary, refused);

  std::optional<std::filesystem::path> made = source;
  {
    // The conversion entry is cleared and the outcome decided while holding the job-files lock.
    std::lock_guard settle(state.files->lock);
    state.files->conversion.reset();
    std::error_code size_error;
    auto size = std::filesystem::file_size(temporary, size_error);
    // A cancel wins even over a finished conversion: the output is removed, nothing is returned,
    // and the status line below is skipped.
    if (state.cancelled->get()) {
      made.reset();
    } else if (converted && !size_error && size > 0 && move_into_place(temporary, source, final_file)) {
      return final_file;
    }
    // Reached on cancel or failure, this removes any partial output.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  if (made) report_line(window, std::string("STAT ") + kKeptOriginal + (refused ? " " + *refused : ""));
  return made;
}

}  // namespace kelvo_app::bridge
